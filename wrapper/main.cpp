// Entry point: updater mode with "--bg-update" as the first argument, window
// mode otherwise; and the splash's window process, which the launcher starts.
#include <string_view>

#include "bgupdate.h"
#include "datadir.h"
#include "flow.h"
#include "splash.h"
#include "splash_process.h"

namespace {

// The window in a process of its own, the flow on this thread. The exit status
// is the flow's, whatever became of the window.
int runWindowMode() {
    auto window = tarvo::startSplashProcess();
    // Without a display the start ends before the flow touches anything.
    if (!window) return 1;
    tarvo::splash s(std::move(*window));
    tarvo::setProcessSplash(&s);
    tarvo::runFlowThread();
    // Stops the window process: a short grace to close, then it is ended.
    s.w.reset();
    return tarvo::exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    // First: a window process is marked by its environment, not its arguments.
    if (auto channel = tarvo::splashChannel()) tarvo::runSplashProcess(*channel);
    if (argc > 1 && std::string_view(argv[1]) == tarvo::kUpdaterSwitch) {
        // No window, no display, no second thread; the exit status is always 0.
        tarvo::backgroundUpdate(tarvo::platform, tarvo::installedVersion());
        return 0;
    }
    tarvo::setProgramArgument0(argc > 0 ? argv[0] : "");
    return runWindowMode();
}
