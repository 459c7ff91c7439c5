// One verified download, for scripts/bench: download_once URL DIGEST.
// Prints the archive's path; the script times the run and removes the file.
#include <cstdio>

#include "download.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: download_once URL DIGEST\n", stderr);
        return 2;
    }
    auto path = tarvo::downloadVerified(tarvo::builtInSettings(), argv[1], argv[2], {});
    if (!path) {
        std::fprintf(stderr, "download_once: %s\n", path.error().message().c_str());
        return 1;
    }
    std::puts(path->c_str());
    return 0;
}
