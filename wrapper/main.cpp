// Entry point: updater mode with "--bg-update" as the first argument, window
// mode otherwise; and the splash's window process, which the launcher starts.
// The one place where the core meets the platform's backends and the build's
// settings: everything below is handed what it works with, the data
// directory too, resolved once here (store.h).
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bgupdate.h"
#include "datadir.h"
#include "event_log.h"
#include "flow.h"
#include "network_route.h"
#include "settings.h"
#include "splash.h"
#include "store.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/splash_process.h"

namespace {

// Argument 0 made absolute against the working directory of process start:
// the flow may later run with another one.
std::string absoluteArgument0(int argc, char** argv) {
    std::string path = argc > 0 && argv[0] ? argv[0] : "";
    if (path.empty() || path.front() == '/') return path;
    const std::string cwd = tarvo::currentDirectory();
    return cwd.empty() ? path : (std::filesystem::path(cwd) / path).lexically_normal().string();
}

// The window in a process of its own, the flow on this thread. The exit status
// is the flow's, whatever became of the window.
int runWindowMode(std::string argument0) {
    // The window's output and end, held until the data directory is known.
    // Declared first: it outlives the window, whose reader reports to it.
    tarvo::HeldEventLog windowLog(tarvo::LogProcess::window);
    tarvo::WindowOutputLog windowOutput(windowLog);
    auto window = tarvo::startSplashProcess({
        .output = [&windowOutput](std::string_view line) { windowOutput.line(line); },
        .ended = [&windowOutput](std::string_view how) { windowOutput.ended(how); },
        .notStarted =
            [&windowLog](const tarvo::Error& why) {
                windowLog.record(tarvo::kEventWindowEnd, {{"status", "not_started"}, tarvo::LogField(why)});
            },
    }, argument0);
    // Without a display the start ends before the flow touches anything.
    if (!window) return 1;
    tarvo::splash s(std::move(*window));
    // Resolved (a legacy folder moved) only now that the start goes on.
    const tarvo::Store store = tarvo::openStore(tarvo::dataRoot());
    // The log is in the data directory, which the flow's first step creates
    // anyway: made here, the window's first lines are not lost to it.
    (void)tarvo::makeDirs(store.dataDir);
    windowLog.attach(store.eventLog);
    const tarvo::EventLog log(store.eventLog, tarvo::LogProcess::start);
    // What the last updater run found and kept: the start discovers nothing,
    // unless it must install with nothing kept.
    tarvo::ProxyPlan proxies = tarvo::startProxyPlan(store, tarvo::builtInSettings().manifestURL, log);
    tarvo::Settings settings = tarvo::builtInSettings();
    settings.proxies = &proxies;
    tarvo::FlowContext flow{s, settings, store, argument0};
    flow.log = log;
    flow.findProxies = [&proxies, &argument0] {
        const std::string self = tarvo::selfExecutable();
        tarvo::discoverProxies(proxies, self.empty() ? argument0 : self, tarvo::builtInSettings().manifestURL);
    };
    flow.findProxiesAgain = [&proxies, &argument0] {
        const std::string self = tarvo::selfExecutable();
        return tarvo::discoverPastKept(proxies, self.empty() ? argument0 : self, tarvo::builtInSettings().manifestURL);
    };
    tarvo::runFlowThread(flow);
    // Stops the window process: a short grace to close, then it is ended.
    s.w.reset();
    return tarvo::exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == tarvo::kFindProxiesSwitch)
        return tarvo::printDiscoveredProxies(argc > 2 ? std::optional<std::string_view>(argv[2]) : std::nullopt);
    if (argc > 1 && std::string_view(argv[1]) == tarvo::kUpdaterSwitch) {
        // No window, no display, no second thread; the exit status is always 0.
        // Errors are values, but a library may still throw: the updater stays
        // silent then too, its clean-ups run while unwinding to here (an
        // exception left uncaught would end the process without them).
        tarvo::EventLog log;
        try {
            const tarvo::Store store = tarvo::openStore(tarvo::dataRoot());
            log = tarvo::EventLog(store.eventLog, tarvo::LogProcess::updater);
            // Discovery (desktop settings, PAC, WPAD) happens for this
            // process, without a window, for the starts that follow; in a
            // process of its own, before the lock is taken.
            const std::string self = tarvo::selfExecutable();
            const tarvo::ProxyPlan proxies =
                tarvo::updaterProxyPlan(store, tarvo::builtInSettings().manifestURL, log,
                                        self.empty() ? absoluteArgument0(argc, argv) : self);
            tarvo::Settings settings = tarvo::builtInSettings();
            settings.proxies = &proxies;
            tarvo::backgroundUpdate(store, settings, tarvo::installedVersion(store), tarvo::systemClock(), log);
        } catch (const std::exception& e) {
            // Silent, as every failure of the updater, but on record.
            log.record(tarvo::kEventCheck, {{"outcome", "failed"}, {"stage", "unexpected"}, {"error", e.what()}});
        } catch (...) {
            log.record(tarvo::kEventCheck, {{"outcome", "failed"}, {"stage", "unexpected"}});
        }
        return 0;
    }
    // A window process is marked by its environment, not its arguments: it is
    // started with none, so the internal modes above never take it for one
    // (and never end for a variable they do not use).
    if (auto channel = tarvo::splashChannel()) tarvo::runSplashProcess(std::move(*channel), tarvo::newSplashWindow);
    return runWindowMode(absoluteArgument0(argc, argv));
}
