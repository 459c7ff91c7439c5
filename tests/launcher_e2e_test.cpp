// The real launcher binary (test settings) under the test run's X server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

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
    // begins right after), measured here with slack for a loaded machine.
    const double waited = uptimeNow - appStarted;
    EXPECT_GT(waited, 2.2);
    EXPECT_LT(waited, 3.5);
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
    // The display is connected before the flow starts: a start that cannot show
    // the splash swaps nothing in and opens nothing.
    writeText(data() + "/.installed_version", "1.4.2");
    writeText(appRun(), "#!/bin/sh\ntouch '" + tmp() + "/opened'\n", 0755);
    writeText(data() + "/app.pending/tarvo.app/AppRun", "#!/bin/sh\n", 0755);
    writeText(data() + "/app.pending.ready", "1.5.0");
    auto run = runLauncher({}, {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_FALSE(exists(data() + "/.update.lock")) << "the flow's staged swap began";
    EXPECT_EQ(readText(data() + "/.installed_version"), "1.4.2");
    EXPECT_EQ(readText(data() + "/app.pending.ready"), "1.5.0");
    EXPECT_FALSE(exists(data() + "/.managed_launch"));
    EXPECT_FALSE(exists(tmp() + "/opened"));
}

TEST_F(LauncherTest, OnlyTheExactFirstArgumentSelectsUpdaterMode) {
    // Without a display, window mode cannot start; updater mode needs none.
    struct {
        std::vector<std::string> args;
        bool updater;
    } cases[] = {
        {{"--bg-update"}, true},
        {{"--bg-update", "extra"}, true},
        {{"--bg-updatex"}, false},
        {{"--BG-UPDATE"}, false},
        {{"x", "--bg-update"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        auto run = runLauncher(c.args, {"DISPLAY", "WAYLAND_DISPLAY"});
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        if (c.updater)
            EXPECT_EQ(run.exitStatus, 0) << shown;
        else
            EXPECT_NE(run.exitStatus, 0) << shown;
    }
}

}  // namespace
}  // namespace tarvo
