// One installation, for scripts/bench: install_once ARCHIVE, into the data
// directory under HOME. The script times the whole run.
#include <cstdio>

#include "payload.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: install_once ARCHIVE\n", stderr);
        return 2;
    }
    if (auto r = tarvo::installPayload(argv[1], "bench"); !r) {
        std::fprintf(stderr, "install_once: %s\n", r.error().message().c_str());
        return 1;
    }
    return 0;
}
