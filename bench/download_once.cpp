// One verified download, for scripts/bench: download_once URL DIGEST [SIZE].
// Prints the archive's path and, on a second line, the bytes fetched over the
// wire in all attempts; the script times the run and removes the file. SIZE
// is the manifest's announced size, when the run should be bounded by one.
#include <cstdio>
#include <cstdlib>

#include "download.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fputs("usage: download_once URL DIGEST [SIZE]\n", stderr);
        return 2;
    }
    std::int64_t fetched = 0;
    tarvo::DownloadOptions options;
    options.fetched = &fetched;
    if (argc == 4) options.expectedSize = std::atoll(argv[3]);
    auto path = tarvo::downloadVerified(tarvo::builtInSettings(), argv[1], argv[2], options);
    if (!path) {
        std::fprintf(stderr, "download_once: %s\n", path.error().message().c_str());
        return 1;
    }
    std::printf("%s\n%lld\n", path->c_str(), static_cast<long long>(fetched));
    return 0;
}
