// Entry point: updater mode with "--bg-update" as the first argument, window
// mode otherwise.
#include <string_view>
#include <thread>

#include "bgupdate.h"
#include "datadir.h"
#include "flow.h"
#include "splash.h"

namespace {

// The splash on this (the process's first) thread, the flow beside it.
int runWindowMode() {
    std::unique_ptr<tarvo::splash> s = tarvo::newSplash();
    tarvo::setProcessSplash(s.get());
    std::thread flow(tarvo::runFlowThread);
    s->run();
    s->w.reset();
    // The flow's last act was to queue the stop; what it still has to do is its
    // clean-up (the temporary archive). Let it finish before the process ends.
    flow.join();
    return tarvo::exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == tarvo::kUpdaterSwitch) {
        // No window, no display, no second thread; the exit status is always 0.
        tarvo::backgroundUpdate(tarvo::platform, tarvo::installedVersion());
        return 0;
    }
    tarvo::setProgramArgument0(argc > 0 ? argv[0] : "");
    return runWindowMode();
}
