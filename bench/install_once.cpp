// One installation, for scripts/bench: install_once ARCHIVE, into the data
// directory under HOME. The script times the whole run.
#include <cstdio>

#include "datadir.h"
#include "payload.h"
#include "platform/fs.h"
#include "platform/lock.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: install_once ARCHIVE\n", stderr);
        return 2;
    }
    const tarvo::Store store = tarvo::openStore(tarvo::dataRoot());
    (void)tarvo::makeDirs(store.dataDir);
    auto lock = tarvo::tryLock(store.lockFile);
    if (!lock) {
        std::fprintf(stderr, "install_once: %s\n", lock.error().message().c_str());
        return 1;
    }
    if (auto r = tarvo::installPayload(*lock, store, argv[1], "bench"); !r) {
        std::fprintf(stderr, "install_once: %s\n", r.error().message().c_str());
        return 1;
    }
    return 0;
}
