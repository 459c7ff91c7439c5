// One staged swap, for scripts/bench: swap_once, in the data directory under
// HOME. Prints how long applyPendingUpdate took, in seconds; exits 1 when
// the pending update was not swapped in.
#include <chrono>
#include <cstdio>

#include "bgupdate.h"
#include "datadir.h"
#include "platform/fs.h"

int main() {
    const tarvo::Store store = tarvo::openStore(tarvo::dataRoot());
    const auto start = std::chrono::steady_clock::now();
    tarvo::applyPendingUpdate(store);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    return tarvo::statPath(store.pendingReady) ? 1 : 0;
}
