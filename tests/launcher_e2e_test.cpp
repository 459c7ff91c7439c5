// The real launcher binary (test settings) under the test run's X server.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::exists;
using test::readText;
using test::writeText;

class LauncherTest : public test::SandboxTest {
protected:
    test::Finished runLauncher(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
        env.push_back("HOME=" + home());
        env.push_back("TMPDIR=" + tmp());
        return test::runProgram(TARVO_LAUNCHER_TEST, args, env, 60s);
    }
    std::string appRun() const { return data() + "/app/tarvo.app/AppRun"; }
};

TEST_F(LauncherTest, InstalledRoadWaitsForTheReadyMarker) {
    writeText(data() + "/.installed_version", "1.4.2\n  ");
    const std::string started = tmp() + "/started";
    // Records when it started (monotonic seconds), reports ready two seconds later.
    writeText(appRun(),
              "#!/bin/sh\ncut -d' ' -f1 /proc/uptime > '" + started + "'\nsleep 2\n"
              "touch \"$HOME/Library/Application Support/TARVO/.ui_ready\"\n",
              0755);
    auto run = runLauncher();
    ASSERT_EQ(run.exitStatus, 0);
    double uptimeNow = std::strtod(readText("/proc/uptime").c_str(), nullptr);
    double appStarted = std::strtod(readText(started).c_str(), nullptr);
    // The launcher ended 2.25–2.4 s after the application started (finish
    // begins right after), measured here with slack for a loaded machine: two
    // test runs side by side on two cores have taken 3.9 s.
    const double waited = uptimeNow - appStarted;
    EXPECT_GT(waited, 2.2);
    EXPECT_LT(waited, 5.0);
    EXPECT_EQ(readText(data() + "/.managed_launch"), "1.4.2");
    EXPECT_FALSE(exists(data() + "/.ui_ready"));
    EXPECT_EQ(readText(data() + "/.installed_version"), "1.4.2\n  ");
}

TEST_F(LauncherTest, UnstartableAppForgetsTheInstalledVersion) {
    writeText(data() + "/.installed_version", "1.4.2");
    // No AppRun: opening fails, the marker goes, and the first installation,
    // with no update service reachable, stops with the error shown for 5 s.
    auto run = runLauncher();
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_GT(run.seconds, 4.9);
    EXPECT_FALSE(exists(data() + "/.installed_version"));
}

TEST_F(LauncherTest, AStartWithoutADisplayEndsBeforeTheFlowBegins) {
    // The window process answers whether it could open the display before the
    // flow starts: a start that cannot show the splash swaps nothing in and
    // opens nothing.
    writeText(data() + "/.installed_version", "1.4.2");
    writeText(appRun(), "#!/bin/sh\ntouch '" + tmp() + "/opened'\n", 0755);
    writeText(data() + "/app.pending/tarvo.app/AppRun", "#!/bin/sh\n", 0755);
    writeText(data() + "/app.pending.ready", "1.5.0");
    const std::vector<std::string> noDisplay[] = {
        {"DISPLAY", "WAYLAND_DISPLAY"},
        {"DISPLAY=:4242", "WAYLAND_DISPLAY"},  // a display nobody serves
    };
    for (const auto& env : noDisplay) {
        SCOPED_TRACE(env[0]);
        auto run = runLauncher({}, env);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_FALSE(exists(data() + "/.update.lock")) << "the flow's staged swap began";
        EXPECT_EQ(readText(data() + "/.installed_version"), "1.4.2");
        EXPECT_EQ(readText(data() + "/app.pending.ready"), "1.5.0");
        EXPECT_FALSE(exists(data() + "/.managed_launch"));
        EXPECT_FALSE(exists(tmp() + "/opened"));
    }
}

TEST_F(LauncherTest, TheUpdaterEndsWithZeroWhateverTheWindowVariableSays) {
    // The variable that marks a window process means nothing to the updater:
    // no update service answers here, and the updater still ends with 0.
    const std::string values[] = {"x", "", "0", "999"};
    for (const auto& value : values) {
        SCOPED_TRACE("TARVO_SPLASH_CHANNEL=" + value);
        auto run = runLauncher({"--bg-update"}, {"TARVO_SPLASH_CHANNEL=" + value});
        EXPECT_EQ(run.exitStatus, 0);
    }
}

// The window is a process of its own: whatever becomes of it or of the
// engine's helpers, the start opens the application and ends with its road's
// status.
class WindowProcessTest : public LauncherTest {
protected:
    // An installed copy whose AppRun notes that it ran and reports ready once
    // the test releases it (or after 30 s): the window process, slow to start
    // on a loaded machine, is met while the launcher waits.
    void installApp() {
        writeText(data() + "/.installed_version", "1.4.2");
        writeText(appRun(),
                  "#!/bin/sh\ntouch '" + opened() + "'\ni=0\nwhile [ ! -e '" + released() +
                      "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done\n"
                      "touch \"$HOME/Library/Application Support/TARVO/.ui_ready\"\n",
                  0755);
    }
    void release() { writeText(released(), ""); }
    std::string opened() const { return tmp() + "/opened"; }
    std::string released() const { return tmp() + "/released"; }
    // The event log's lines of process "window" and event `event`, in order.
    std::vector<nlohmann::json> windowEvents(std::string_view event) const {
        std::vector<nlohmann::json> found;
        std::istringstream lines(readText(data() + "/events.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            EXPECT_FALSE(parsed.is_discarded()) << line;
            if (parsed.is_object() && parsed.value("process", "") == "window" && parsed.value("event", "") == event)
                found.push_back(std::move(parsed));
        }
        return found;
    }
};

TEST_F(WindowProcessTest, TheEngineDyingNeverStopsTheStart) {
    struct {
        const char* when;
        bool afterOpening;  // kill only once the application has been opened
    } cases[] = {
        // Killed while it starts, WebKit ends the process that started it.
        {"while the web process starts", false},
        {"while waiting for the ready marker", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        std::filesystem::remove(opened());
        std::filesystem::remove(released());
        std::filesystem::remove(data() + "/events.jsonl");
        installApp();
        std::atomic<int> kills{0};
        test::Finished run;
        {
            test::Watcher killer([&] {
                if (c.afterOpening && !exists(opened())) return;
                for (const auto& d : test::descendants())
                    if (d.comm.starts_with("WebKitWebProces") && ::kill(d.pid, SIGKILL) == 0 && ++kills == 1)
                        release();
            });
            run = runLauncher();
        }
        EXPECT_GT(kills, 0) << "no web process was seen";
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_TRUE(exists(opened()));
        EXPECT_FALSE(exists(data() + "/.ui_ready"));
        // However it ended, the window's end is on record once.
        EXPECT_EQ(windowEvents("window_end").size(), 1u);
    }
}

// The flow runs whatever the window does. Without /proc the system cannot name
// the program file: the window process is started from argument 0, and when
// that names nothing either, the start opens the application without a
// window, and says so in the log.
TEST_F(WindowProcessTest, AWindowThatCannotBeStartedNeverStopsTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc needs root";
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime reads /proc as the launcher starts, before any
    // code of ours: without it the process ends at once.
    GTEST_SKIP() << "the sanitizers need /proc";
#endif
    const struct {
        const char* name;
        std::string argument0;
        bool window;
    } cases[] = {
        {"argument 0 names the program", TARVO_LAUNCHER_TEST, true},
        {"argument 0 names nothing", "/nonexistent/tarvo-launcher", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(opened());
        std::filesystem::remove(data() + "/events.jsonl");
        installApp();
        release();
        const auto run = test::runProgram(
            "/usr/bin/unshare",
            {"--mount", "--propagation", "private", "/bin/bash", "-c",
             R"(mount -t tmpfs tmpfs /proc && exec -a "$0" "$1")", c.argument0, TARVO_LAUNCHER_TEST},
            {"HOME=" + home(), "TMPDIR=" + tmp()}, 60s);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_TRUE(exists(opened()));
        const auto ends = windowEvents("window_end");
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].value("status", "") == "not_started", !c.window) << ends[0].dump();
    }
}

// The launcher prints nothing, and neither does its window: the toolkit's and
// the engine's messages, here all of GLib's debug messages, go to the event
// log, a line each, and so does the window's end. A module that GTK cannot
// load, named at length, makes a line longer than the limit.
TEST_F(WindowProcessTest, TheWindowPrintsNothing) {
    installApp();
    const std::string output = tmp() + "/output";
    const std::string module(5000, 'm');
    test::Finished run;
    {
        // Released once the engine runs: the window has had its say by then.
        test::Watcher watcher([&] {
            for (const auto& d : test::descendants())
                if (test::isEngineHelper(d)) release();
        });
        run = test::runProgram(TARVO_LAUNCHER_TEST, {},
                               {"HOME=" + home(), "TMPDIR=" + tmp(), "G_MESSAGES_DEBUG=all", "GTK_MODULES=" + module},
                               60s,
                               {.output = output});
    }
    ASSERT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(exists(released())) << "no engine was seen";
    EXPECT_EQ(readText(output), "");
    const auto lines = windowEvents("window_output");
    EXPECT_FALSE(lines.empty()) << "no output of the window's on record";
    bool cut = false;
    for (const auto& line : lines) {
        if (line.contains("dropped")) continue;  // the count of lines past the bound
        ASSERT_TRUE(line.contains("text") && line["text"].is_string()) << line.dump();
        const std::string text = line["text"];
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        EXPECT_LE(text.size(), 4096u);
        cut = cut || (text.size() == 4096 && text.find(module.substr(0, 100)) != std::string::npos);
    }
    EXPECT_TRUE(cut) << "GTK's message about the module, cut at 4096 bytes, is not on record";
    const auto ends = windowEvents("window_end");
    ASSERT_EQ(ends.size(), 1u);
    // Told to stop, it ended by itself; or, its page not shown yet, it was
    // ended at once. It did not crash.
    const std::string status = ends[0].value("status", "");
    EXPECT_TRUE(status == "exit 0" || status == "stopped") << status;
}

TEST_F(WindowProcessTest, AWindowProcessThatStopsAnsweringIsEnded) {
    installApp();
    std::atomic<int> stopped{0};
    test::Finished run;
    {
        // Stopped once its engine runs, so after it has answered.
        test::Watcher freezer([&] {
            if (stopped) return;
            auto window = test::windowProcess(TARVO_LAUNCHER_TEST);
            if (!window) return;
            for (const auto& d : test::descendants())
                if (d.ppid == window->pid && test::isEngineHelper(d) && ::kill(window->pid, SIGSTOP) == 0) {
                    ++stopped;
                    release();
                    return;
                }
        });
        // The launcher gives a window process 1 s to end after its stop, then
        // kills it; the limit here only bounds a launcher that would wait for ever.
        run = test::runProgram(TARVO_LAUNCHER_TEST, {}, {"HOME=" + home(), "TMPDIR=" + tmp()}, 30s);
    }
    ASSERT_EQ(stopped, 1) << "no window process was seen";
    EXPECT_EQ(run.exitStatus, 0) << "the launcher did not end by itself";
    EXPECT_TRUE(exists(opened()));
    EXPECT_FALSE(test::windowProcess(TARVO_LAUNCHER_TEST)) << "the window process outlived the launcher";
    const auto ends = windowEvents("window_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].value("status", ""), "stopped");
}

TEST_F(WindowProcessTest, TheWindowEndsWithAKilledLauncher) {
    installApp();
    std::atomic<int> window{0};
    {
        // Killed once the window process's engine runs: the window is being made.
        test::Watcher killer([&] {
            if (window) return;
            auto found = test::windowProcess(TARVO_LAUNCHER_TEST);
            if (!found) return;
            for (const auto& d : test::descendants())
                if (d.ppid == found->pid && test::isEngineHelper(d)) {
                    window = found->pid;
                    ::kill(found->ppid, SIGKILL);
                    return;
                }
        });
        runLauncher();
    }
    release();
    ASSERT_NE(window, 0) << "no window process was seen";
    // Within a second of the launcher's death; waited for with slack for a loaded machine.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        const std::string stat = readText("/proc/" + std::to_string(window) + "/stat");
        gone = stat.empty() || stat.find(") Z") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "the window outlived the launcher";
}

}  // namespace
}  // namespace tarvo
