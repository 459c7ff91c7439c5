// The roads of the start-up flow as the page receives them: the real flow on
// the flow thread's entry, a recording web view in place of the window, and an
// update service on the port of the test settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bgupdate.h"
#include "swap.h"
#include "datadir.h"
#include "posix/unique_fd.h"
#include "platform/lock.h"
#include "flow.h"
#include "manifest.h"
#include "payload_fixture.h"
#include "progress_record.h"
#include "release_records.h"
#include "test_support.h"
#include "trial.h"
#include "archive_route.h"
#include "update_service.h"

namespace tarvo {
namespace {

using test::exists;
using test::readText;
using test::writeText;
using test::withoutReports;

class FlowTest : public test::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        exitCode = 0;
    }
    static constexpr const char* kReportReady = "touch \"$HOME/Library/Application Support/TARVO/.ui_ready\"\n";
    // A payload whose AppRun reports ready at once.
    std::string payload(const std::string& version) {
        const std::string zip = tmp() + "/payload.zip";
        test::makePayload(zip, {}, {"--app", version});
        std::string bytes = readText(zip);
        std::filesystem::remove(zip);
        return bytes;
    }
    // A payload whose AppRun is `appRun`: a release that does not start.
    std::string payloadRunning(const std::string& appRun) {
        const std::string zip = tmp() + "/payload.zip";
        test::makePayload(zip, {{std::string(kPayloadProgram), appRun}});
        std::string bytes = readText(zip);
        std::filesystem::remove(zip);
        return bytes;
    }

    // What an installation road shows after its first status, without the
    // download's own reports.
    static std::vector<std::string> installationRoad(const std::string& firstStatus, const std::string& version) {
        return {firstStatus,
                R"(setVersion(")" + version + R"("))",
                R"(setStatus("İndiriliyor…"))",
                "setProgress(-1)",
                R"(setStatus("Kuruluyor…"))",
                R"(setStatus("Başlatılıyor…"))",
                R"(setStatus("Hazırlanıyor…"))"};
    }

    // The status of a start that finds the update lock taken.
    static constexpr const char* kWaitingForLock = R"(setStatus("Başka bir kurulum bekleniyor…"))";
    // Waits (5 s at most) until the page has been sent `script`.
    static void waitUntilShown(test::RecordedSplash& page, const std::string& script) {
        for (int i = 0; i < 500 && std::ranges::count(page.view().scripts(), script) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A complete, stamped copy of `version` in `dir`, as an installation or
    // the updater leaves it, marked by the file tarvo.app/<tag>; its AppRun
    // reports ready at once.
    static void putReadyCopy(const std::string& dir, const std::string& version, const std::string& tag) {
        test::writeTree(dir, test::payloadTree(tag));
        writeText(dir + "/tarvo.app/AppRun", std::string("#!/bin/sh\n") + kReportReady, 0755);
        writeText(payloadStamp(dir), version);
    }

    test::UpdateService service;
};

// What the installed road shows when it opens 1.0.0.
const std::vector<std::string> kOpensOneOh{R"(setVersion("v1.0.0"))", R"(setStatus("Başlatılıyor…"))",
                                           R"(setStatus("Hazırlanıyor…"))"};

TEST_F(FlowTest, FirstInstallationShowsEachStageInOrder) {
    service.publish("1.0.0", payload("1.0.0"));
    test::RecordedSplash page;
    runFlowThread(page.flow(store()));

    const auto scripts = page.view().scripts();
    EXPECT_EQ(withoutReports(scripts), installationRoad(R"(setStatus("Güncelleme denetleniyor…"))", "v1.0.0"));
    // The download's last report comes just before the bar is hidden: the full bar, then the figures.
    const auto hidden = std::find(scripts.begin(), scripts.end(), "setProgress(-1)");
    ASSERT_GE(hidden - scripts.begin(), 2);
    EXPECT_EQ(*(hidden - 2), "setProgress(1)");
    EXPECT_TRUE((hidden - 1)->starts_with("setDetail(")) << *(hidden - 1);
    // The window leaves the focus to the application from its opening on.
    const int yielded = page.view().scriptsBeforeFocusYielded();
    ASSERT_GT(yielded, 0);
    ASSERT_LT(yielded, static_cast<int>(scripts.size()));
    EXPECT_EQ(scripts[yielded - 1], R"(setStatus("Başlatılıyor…"))");
    EXPECT_EQ(scripts[yielded], R"(setStatus("Hazırlanıyor…"))");
    EXPECT_EQ(page.view().terminations(), 1);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(readText(data() + "/.installed_version"), "1.0.0");
    EXPECT_TRUE(test::filesStartingWith(tmp(), "tarvo-payload-").empty());
}

TEST_F(FlowTest, UnopenableInstalledCopyIsReplacedInTheSameStart) {
    writeText(data() + "/.installed_version", "1.4.2");  // but no payload to open
    service.publish("2.0.0", payload("2.0.0"));
    test::RecordedSplash page;
    runFlowThread(page.flow(store()));

    const auto scripts = withoutReports(page.view().scripts());
    const std::vector<std::string> opening{R"(setVersion("v1.4.2"))", R"(setStatus("Başlatılıyor…"))",
                                           "setProgress(-1)", R"(setStatus("Güncelleme denetleniyor…"))",
                                           R"(setVersion("v2.0.0"))"};
    ASSERT_GE(scripts.size(), opening.size());
    EXPECT_EQ(std::vector<std::string>(scripts.begin(), scripts.begin() + opening.size()), opening);
    EXPECT_EQ(scripts.back(), R"(setStatus("Hazırlanıyor…"))");
    EXPECT_EQ(page.view().terminations(), 1);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(readText(data() + "/.installed_version"), "2.0.0");
}

// A manifest without a version still installs: the label shows "v" alone, the
// marker is written as the manifest gives it and reads back as no version, so
// the next start takes the first-installation road again.
TEST_F(FlowTest, AManifestWithoutAVersionStillInstallsAndTheNextStartInstallsAgain) {
    const struct {
        const char* name;
        nlohmann::json version;  // null: no member
        const char* label;
        const char* marker;
    } cases[] = {
        {"no version", nullptr, "v", ""},
        {"white space", " \t", R"(v \t)", " \t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exitCode = 0;
        std::filesystem::remove_all(data());
        service.publish("1.0.0", payload("1.0.0"));
        if (c.version.is_null())
            service.manifest.erase("version");
        else
            service.manifest["version"] = c.version;
        for (int start = 0; start < 2; ++start) {
            test::RecordedSplash page;
            runFlowThread(page.flow(store()));
            EXPECT_EQ(withoutReports(page.view().scripts()),
                      installationRoad(R"(setStatus("Güncelleme denetleniyor…"))", c.label))
                << "start " << start;
            EXPECT_EQ(exitCode, 0);
            EXPECT_EQ(readText(data() + "/.installed_version"), c.marker);
        }
        EXPECT_EQ(service.payloadRequests, 2) << "the second start installed again";
        service.payloadRequests = 0;
    }
}

// A copy that could not be opened does not count as installed any more,
// whatever the first installation that follows does: here the service is
// down, and the next start takes the first-installation road at once rather
// than show the copy's version and try it again.
TEST_F(FlowTest, ACopyThatCouldNotBeOpenedIsForgottenEvenWhenNothingCouldBeInstalled) {
    test::writeTree(data() + "/app", test::payloadTree("installed"));
    std::filesystem::remove(data() + "/app/" + std::string(kPayloadProgram));
    writeText(data() + "/.installed_version", "1.0.0");
    service.setReply([](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content("down", "text/plain");
    });
    const std::vector<std::string> firstInstall{R"(setStatus("Güncelleme denetleniyor…"))",
                                                R"(setError("güncelleme denetimi (kurulu sürüm yok): sunucu 503: down"))"};
    {
        test::RecordedSplash page;
        const test::SteppedClock clock;
        runFlowThread(page.flow(store(), clock));
        EXPECT_EQ(withoutReports(page.view().scripts()),
                  (std::vector<std::string>{R"(setVersion("v1.0.0"))", R"(setStatus("Başlatılıyor…"))", "setProgress(-1)",
                                            firstInstall[0], firstInstall[1]}));
        EXPECT_EQ(exitCode, 1);
    }
    exitCode = 0;
    test::RecordedSplash page;
    const test::SteppedClock clock;
    runFlowThread(page.flow(store(), clock));
    EXPECT_EQ(withoutReports(page.view().scripts()), firstInstall);
    EXPECT_EQ(exitCode, 1);
    EXPECT_FALSE(exists(data() + "/.installed_version"));
}

TEST_F(FlowTest, FatalStopShowsStageAndErrorThenStops) {
    struct Case {
        const char* member;   // the manifest member changed
        nlohmann::json value;  // null: taken away
        const char* version;
        const char* error;
    } cases[] = {
        {"download_url_mac", nullptr, R"(setVersion("v1.0.0"))",
         R"(setError("manifest: mac için download_url/checksum yok"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + c.value.dump());
        exitCode = 0;
        service.publish("1.0.0", payload("1.0.0"));
        if (c.value.is_null())
            service.manifest.erase(c.member);
        else
            service.manifest[c.member] = c.value;
        test::RecordedSplash page;
        const test::SteppedClock clock;
        runFlowThread(page.flow(store(), clock));
        EXPECT_EQ(clock.slept(), std::chrono::seconds(5)) << "the error is shown for 5 s, and nothing else waits";

        EXPECT_EQ(page.view().scripts(), (std::vector<std::string>{
                                             R"(setStatus("Güncelleme denetleniyor…"))",
                                             c.version,
                                             c.error,
                                         }));
        EXPECT_EQ(page.view().terminations(), 1);
        EXPECT_EQ(exitCode, 1);
        EXPECT_EQ(service.payloadRequests, 0);
        EXPECT_FALSE(exists(data() + "/.installed_version"));
    }
}

// An exception that nothing on the road expects ends the road as a failure
// does: shown with its text, exit status 1, the road's clean-ups run (no
// archive left, the lock released). The view throws it, once: no real part
// of the road throws on purpose.
TEST_F(FlowTest, AnUnexpectedExceptionIsTheRoadsFatalError) {
    class ThrowingOnce final : public test::RecordingWebView {
    public:
        void evaluate(std::string_view script) override {
            if (script == R"(setStatus("Kuruluyor…"))" && !thrown_.exchange(true))
                throw std::runtime_error("görünüm bozuldu");
            RecordingWebView::evaluate(script);
        }

    private:
        std::atomic<bool> thrown_{false};
    };
    service.publish("1.0.0", payload("1.0.0"));
    auto view = std::make_unique<ThrowingOnce>();
    const ThrowingOnce& page = *view;
    splash window(std::move(view));
    const test::SteppedClock clock;  // the error's display passes at once
    runFlowThread(FlowContext{
        .window = window, .settings = builtInSettings(), .store = store(), .argument0 = "", .timing = {}, .clock = clock});

    EXPECT_EQ(withoutReports(page.scripts()), (std::vector<std::string>{
                                                  R"(setStatus("Güncelleme denetleniyor…"))",
                                                  R"(setVersion("v1.0.0"))",
                                                  R"(setStatus("İndiriliyor…"))",
                                                  "setProgress(-1)",
                                                  R"(setError("beklenmeyen hata: görünüm bozuldu"))",
                                              }));
    EXPECT_EQ(page.terminations(), 1);
    EXPECT_EQ(exitCode, 1);
    EXPECT_TRUE(test::filesStartingWith(tmp(), "tarvo-payload-").empty());
    EXPECT_TRUE(tryLock(store().lockFile)) << "the road released the lock";
    EXPECT_FALSE(exists(data() + "/.installed_version"));
}

// A line that fails during the first installation: the splash says so while
// the download waits to try again, and goes back to downloading once bytes
// come again; a line that stays down past the budget stops the road with the
// last failure's own text.
TEST_F(FlowTest, AFailingLineIsWaitedForOnTheSplashThenContinuedOrFatal) {
    const std::string zip = payload("1.0.0");
    using B = test::ArchiveRoute::Behaviour;
    const std::string retrying = R"(setStatus("İndirme aksadı, yeniden deneniyor…"))";
    const std::string downloading = R"(setStatus("İndiriliyor…"))";
    const struct {
        const char* name;
        B behaviour;
        std::vector<std::string> scripts;  // from the version label on, without the reports
        int exit;
        bool waitsOnlyPassTime = false;  // nothing real is waited for: the waits pass at once
    } cases[] = {
        {"cut once, continued",
         B{.cutAfter = static_cast<std::int64_t>(zip.size() / 2)},
         {R"(setVersion("v1.0.0"))", downloading, retrying, downloading, "setProgress(-1)",
          R"(setStatus("Kuruluyor…"))", R"(setStatus("Başlatılıyor…"))", R"(setStatus("Hazırlanıyor…"))"},
         0},
        {"503 past the budget",
         B{.failures = 1000},
         {R"(setVersion("v1.0.0"))", downloading, retrying, R"(setError("indirme/doğrulama: indirme 503"))"},
         1,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        exitCode = 0;
        test::ArchiveRoute route(zip, c.behaviour);
        route.install(service.server().routes(), std::string("/flaky-") + std::to_string(c.exit) + ".zip");
        service.publish("1.0.0", zip);
        service.manifest["download_url_mac"] = test::UpdateService::url("/flaky-" + std::to_string(c.exit) + ".zip");
        test::RecordedSplash page;
        const test::SteppedClock stepped;
        runFlowThread(c.waitsOnlyPassTime ? page.flow(store(), stepped) : page.flow(store()));

        auto scripts = withoutReports(page.view().scripts());
        ASSERT_FALSE(scripts.empty());
        scripts.erase(scripts.begin());  // "Güncelleme denetleniyor…"
        EXPECT_EQ(scripts, c.scripts);
        EXPECT_EQ(exitCode, c.exit);
        EXPECT_TRUE(test::filesStartingWith(tmp(), "tarvo-payload-").empty());
    }
}

// Two launchers started together on a fresh machine: the second finds the
// update lock taken by the first, waits with a status, and opens what the
// first installed instead of installing again.
TEST_F(FlowTest, ASecondInstallerWaitsAndOpensWhatTheFirstInstalled) {
    service.publish("1.0.0", payload("1.0.0"));
    std::filesystem::create_directories(data());
    auto first = tryLock(store().lockFile);
    ASSERT_TRUE(first);
    test::RecordedSplash page;
    std::thread second([this, &page] { runFlowThread(page.flow(store())); });
    waitUntilShown(page, kWaitingForLock);

    // The first completes its installation and lets go.
    putReadyCopy(store().payloadDir, "1.0.0", "first");
    writeText(store().versionMarker, "1.0.0");
    first->unlock();
    second.join();

    EXPECT_EQ(withoutReports(page.view().scripts()), (std::vector<std::string>{
                                                         R"(setStatus("Güncelleme denetleniyor…"))",
                                                         kWaitingForLock,
                                                         R"(setVersion("v1.0.0"))",
                                                         R"(setStatus("Başlatılıyor…"))",
                                                         R"(setStatus("Hazırlanıyor…"))",
                                                     }));
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(service.payloadRequests, 0) << "installed again";
    EXPECT_TRUE(exists(data() + "/app/tarvo.app/first"));
}

// The installation that holds the lock takes as long as its line needs: the
// second start waits for as long as it shows progress, past the stall limit
// many times over, and gives up with a fatal error only once it has shown none
// for that long (a holder stopped, an archiver hung). The holder is a process
// of its own that moves the progress record as an installation does; the
// stall limit is a second in place of minutes.
TEST_F(FlowTest, ASecondInstallerWaitsWhileTheHolderShowsProgressAndNoLonger) {
    using namespace std::chrono_literals;
    const ProgressTiming timing{100ms, 1s};
    const std::string waiting = kWaitingForLock;
    const struct {
        const char* name;
        std::chrono::milliseconds progressFor;  // then it installs and ends, or is stopped
        bool stopped;
        std::vector<std::string> scripts;
        int exit;
    } cases[] = {
        {"shows progress for three stall limits, then installs and ends", 3 * timing.stallLimit, false,
         {R"(setStatus("Güncelleme denetleniyor…"))", waiting, R"(setVersion("v1.0.0"))",
          R"(setStatus("Başlatılıyor…"))", R"(setStatus("Hazırlanıyor…"))"},
         0},
        {"shows progress for two stall limits, then is stopped (SIGSTOP)", 2 * timing.stallLimit, true,
         {R"(setStatus("Güncelleme denetleniyor…"))", waiting,
          R"(setError("kurulum: başka bir kurulum 1 saniyedir ilerlemiyor"))"},
         1},
    };
    service.publish("1.0.0", payload("1.0.0"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exitCode = 0;
        std::filesystem::remove_all(data());
        std::filesystem::create_directories(data());
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            auto lock = tryLock(store().lockFile);
            const char got = lock ? 'y' : 'n';
            (void)!::write(ready[1], &got, 1);
            if (!lock) _exit(1);
            ProgressRecord record(*lock, store(), timing.interval);
            const auto until = std::chrono::steady_clock::now() + c.progressFor;
            while (std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(10ms);
                record.beat();
            }
            if (c.stopped) ::raise(SIGSTOP);
            putReadyCopy(store().payloadDir, "1.0.0", "first");
            writeText(store().versionMarker, "1.0.0");
            _exit(0);  // the lock ends with the process
        }
        ::close(ready[1]);
        char got = 0;
        ASSERT_EQ(::read(ready[0], &got, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(got, 'y');

        const auto start = std::chrono::steady_clock::now();
        test::RecordedSplash page;
        FlowContext flow = page.flow(store());
        flow.timing.progress = timing;
        runFlowThread(flow);
        const auto took = std::chrono::steady_clock::now() - start;
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);

        EXPECT_EQ(withoutReports(page.view().scripts()), c.scripts);
        EXPECT_EQ(exitCode, c.exit);
        EXPECT_EQ(service.payloadRequests, 0) << "installed again";
        // Waited through the progress, and a stopped holder's stall besides.
        EXPECT_GE(took, c.progressFor + (c.stopped ? timing.stallLimit : 0ms));
        if (c.stopped) {
            EXPECT_FALSE(exists(data() + "/.installed_version"));
        }
    }
}

// A new copy on trial: 1.0.0 installed (it reports ready), 2.0.0 staged by
// the updater with the checksum of its archive; each AppRun notes its version
// in $HOME/opened.
class TrialTest : public FlowTest {
protected:
    static constexpr const char* kChecksum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    std::string app() const { return data() + "/app"; }
    std::string previous() const { return app() + ".previous"; }
    std::string opened() const { return home() + "/opened"; }
    std::string marker() const { return readText(data() + "/.installed_version"); }
    std::string versionIn(const std::string& dir) const { return readText(payloadStamp(dir)); }

    void putCopy(const std::string& dir, const std::string& version, const std::string& then) {
        writeText(dir + "/tarvo.app/AppRun", "#!/bin/sh\necho " + version + " >> \"$HOME/opened\"\n" + then, 0755);
        writeText(payloadStamp(dir), version);
    }
    // 2.0.0's AppRun goes on with `then`. `unstamped`: 1.0.0 was installed by
    // an earlier launcher, which stamped nothing.
    void stage(const std::string& then, bool unstamped = false) {
        std::filesystem::remove_all(data());
        std::filesystem::remove(opened());
        putCopy(app(), "1.0.0", kReportReady);
        if (unstamped) std::filesystem::remove(payloadStamp(app()));
        writeText(data() + "/.installed_version", "1.0.0");
        putCopy(store().pendingDir, "2.0.0", then);
        writeText(payloadChecksum(store().pendingDir), kChecksum);
        writeText(store().pendingReady, "2.0.0");
    }

    static std::vector<std::string> opening(const std::string& version) {
        return {R"(setVersion("v)" + version + R"("))", R"(setStatus("Başlatılıyor…"))", R"(setStatus("Hazırlanıyor…"))"};
    }
    static std::vector<std::string> rolledBack() {
        auto scripts = opening("2.0.0");
        scripts.push_back(R"(setStatus("Yeni sürüm açılamadı, önceki sürüme dönülüyor…"))");
        for (const auto& s : opening("1.0.0")) scripts.push_back(s);
        return scripts;
    }
};

// How the new copy's first start ends decides: a failure before the ready
// marker puts 1.0.0 back, opened in the same start as the installed road;
// anything that reports ready keeps 2.0.0 and lets 1.0.0 go.
TEST_F(TrialTest, ACopyThatFailsBeforeReportingReadyIsRolledBackAndOpenedInTheSameStart) {
    const std::string laterReady = std::string("(sleep 1; ") + kReportReady + ") >/dev/null 2>&1 &\nexit 0\n";
    struct Case {
        const char* name;
        std::string then;
        bool rollsBack;
        bool unstamped = false;  // 1.0.0 installed by an earlier launcher
    } cases[] = {
        {"exits with status 1 at once", "exit 1\n", true},
        {"exits with status 1 at once over a copy without a stamp", "exit 1\n", true, true},
        {"killed by a signal", "kill -KILL $$\n", true},
        // A script that starts the real program and returns has not failed.
        {"exits 0 at once, its program reporting ready a second later", laterReady, false},
        {"reports ready, then fails", std::string(kReportReady) + "exit 1\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exitCode = 0;
        stage(c.then, c.unstamped);
        test::RecordedSplash page;
        runFlowThread(page.flow(store()));

        EXPECT_EQ(withoutReports(page.view().scripts()), c.rollsBack ? rolledBack() : opening("2.0.0"));
        EXPECT_EQ(page.view().terminations(), 1);
        EXPECT_EQ(exitCode, 0);
        const std::string now = c.rollsBack ? "1.0.0" : "2.0.0";
        EXPECT_EQ(versionIn(app()), now);
        EXPECT_EQ(marker(), now);
        EXPECT_EQ(readText(opened()), c.rollsBack ? "2.0.0\n1.0.0\n" : "2.0.0\n");
        EXPECT_FALSE(exists(previous())) << "the trial was not ended";
        EXPECT_FALSE(exists(store().trialRecord));
        EXPECT_FALSE(exists(store().readyMarker));
        EXPECT_EQ(isFailedRelease(store(), "2.0.0", kChecksum), c.rollsBack);
    }
}

// The wait ends while the new copy still runs: nothing is swapped under it.
// A start while it runs changes nothing either; the first start after it has
// ended without reporting ready rolls back before opening.
TEST_F(TrialTest, ACopyStillRunningWhenTheWaitEndsIsRolledBackOnlyOnceItHasEnded) {
    const std::string pidFile = tmp() + "/pid";
    // It runs from its directory, as an application does (the program file
    // here is the system's sleep).
    stage("cd \"$(dirname \"$0\")\"\necho $$ > '" + pidFile + "'\nexec sleep 120\n");
    {
        test::RecordedSplash page;
        const test::SteppedClock clock;  // the whole wait for the ready marker, passed at once
        runFlowThread(page.flow(store(), clock));
        EXPECT_GE(clock.slept(), FlowTiming{}.readyTimeout);
        EXPECT_EQ(withoutReports(page.view().scripts()), opening("2.0.0"));
    }
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(versionIn(app()), "2.0.0");
    EXPECT_EQ(versionIn(previous()), "1.0.0");
    EXPECT_EQ(readText(store().trialRecord), "2.0.0");

    applyPendingUpdate(store());
    EXPECT_EQ(versionIn(app()), "2.0.0") << "swapped under the running copy";
    EXPECT_TRUE(exists(previous()));

    // The copy writes its pid once it runs, which the flow does not wait for.
    for (int i = 0; i < 500 && (!exists(pidFile) || readText(pidFile).empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int pid = std::stoi(readText(pidFile));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ::waitpid(pid, nullptr, 0);
    test::RecordedSplash page;
    runFlowThread(page.flow(store()));

    EXPECT_EQ(withoutReports(page.view().scripts()), opening("1.0.0"));
    EXPECT_EQ(versionIn(app()), "1.0.0");
    EXPECT_EQ(marker(), "1.0.0");
    EXPECT_EQ(readText(opened()), "2.0.0\n1.0.0\n");
    EXPECT_FALSE(exists(previous()));
    EXPECT_FALSE(exists(store().trialRecord));
    EXPECT_TRUE(isFailedRelease(store(), "2.0.0", kChecksum));
}

// The forced road: 1.0.0 installed, the manifest demanding at least 2.0.0.
class ForcedRoadTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        test::writeTree(data() + "/app", test::payloadTree("installed"));
        writeText(payloadStamp(data() + "/app"), "1.0.0");
        writeText(data() + "/.installed_version", "1.0.0");
        service.publish("2.0.0", payload("2.0.0"));
        service.manifest["min_version"] = "2.0.0";
    }
};

TEST_F(ForcedRoadTest, InstallsFromTheVeryManifestThatRequiredIt) {
    // Every later answer is a replay of an older release of the same payload:
    // fetched again, it would be installed under its older version.
    service.rewrite = [](nlohmann::json& m, int request) {
        if (request > 1) m = {{"version", "1.5.0"}, {"update_type", "full"},
                              {"download_url_mac", m["download_url_mac"]}, {"checksum_mac", m["checksum_mac"]}};
    };
    test::RecordedSplash page;
    runFlowThread(page.flow(store()));

    EXPECT_EQ(withoutReports(page.view().scripts()),
              installationRoad(R"(setStatus("Zorunlu güncelleme uygulanıyor…"))", "v2.0.0"));
    EXPECT_EQ(service.manifestRequests, 1);
    EXPECT_EQ(readText(data() + "/.installed_version"), "2.0.0");
    EXPECT_EQ(exitCode, 0);
}

// A release rolled back from is not forced again while the manifest names the
// same archive: the installed copy opens. Any other archive is installed.
TEST_F(ForcedRoadTest, ARolledBackReleaseIsNotForcedAgainButAnyOtherArchiveIs) {
    const std::string published = service.manifest["checksum_mac"];
    const std::string capitals = test::upperAscii(published);
    struct Case {
        const char* name;
        std::string remembered;  // the line of the failed release
        bool installs;
    } cases[] = {
        {"the same archive", published + " 2.0.0", false},
        {"the same archive, its checksum in capitals", capitals + " 2.0.0", false},
        {"the same version under a new checksum", std::string(64, 'a') + " 2.0.0", true},
        {"the same archive under another version", published + " 1.5.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exitCode = 0;
        std::filesystem::remove_all(data());
        test::writeTree(data() + "/app", test::payloadTree("installed"));
        writeText(data() + "/app/tarvo.app/AppRun", std::string("#!/bin/sh\n") + kReportReady, 0755);
        writeText(payloadStamp(data() + "/app"), "1.0.0");
        writeText(data() + "/.installed_version", "1.0.0");
        writeText(store().failedReleases, c.remembered + "\n");
        const int downloads = service.payloadRequests;
        test::RecordedSplash page;
        runFlowThread(page.flow(store()));

        if (c.installs) {
            EXPECT_EQ(withoutReports(page.view().scripts()),
                      installationRoad(R"(setStatus("Zorunlu güncelleme uygulanıyor…"))", "v2.0.0"));
            EXPECT_EQ(readText(data() + "/.installed_version"), "2.0.0");
        } else {
            EXPECT_EQ(withoutReports(page.view().scripts()), kOpensOneOh);
            EXPECT_EQ(readText(data() + "/.installed_version"), "1.0.0");
        }
        EXPECT_EQ(service.payloadRequests - downloads, c.installs ? 1 : 0);
        EXPECT_EQ(exitCode, 0);
        // A reinstallation that reported ready ended its trial.
        EXPECT_FALSE(exists(data() + "/app.previous"));
    }
}

// The reinstalled copy is on trial like a swapped one: it fails, the copy it
// replaced comes back, and the next start opens that instead of forcing the
// same archive again.
TEST_F(ForcedRoadTest, AReinstallationThatFailsIsRolledBackAndNotForcedAgain) {
    writeText(data() + "/app/tarvo.app/AppRun", std::string("#!/bin/sh\n") + kReportReady, 0755);
    service.publish("2.0.0", payloadRunning("#!/bin/sh\nexit 1\n"));
    service.manifest["min_version"] = "2.0.0";
    {
        test::RecordedSplash page;
        runFlowThread(page.flow(store()));
        auto expected = installationRoad(R"(setStatus("Zorunlu güncelleme uygulanıyor…"))", "v2.0.0");
        for (const char* s : {R"(setStatus("Yeni sürüm açılamadı, önceki sürüme dönülüyor…"))", R"(setVersion("v1.0.0"))",
                              R"(setStatus("Başlatılıyor…"))", R"(setStatus("Hazırlanıyor…"))"})
            expected.push_back(s);
        EXPECT_EQ(withoutReports(page.view().scripts()), expected);
    }
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(readText(data() + "/.installed_version"), "1.0.0");
    EXPECT_TRUE(exists(data() + "/app/tarvo.app/installed"));
    EXPECT_TRUE(isFailedRelease(store(), "2.0.0", service.manifest["checksum_mac"].get<std::string>()));

    test::RecordedSplash page;
    runFlowThread(page.flow(store()));
    EXPECT_EQ(withoutReports(page.view().scripts()),
              (std::vector<std::string>{R"(setVersion("v1.0.0"))", R"(setStatus("Başlatılıyor…"))",
                                        R"(setStatus("Hazırlanıyor…"))"}));
    EXPECT_EQ(service.payloadRequests, 1);
    EXPECT_EQ(exitCode, 0);
}

// The updater held the lock while it staged the very version the manifest
// demands: the forced road, having waited for it, swaps that copy in as a
// start does (the replaced one kept for the trial) and downloads nothing.
TEST_F(ForcedRoadTest, AVersionTheUpdaterStagedMeanwhileIsSwappedInNotDownloadedAgain) {
    writeText(data() + "/app/tarvo.app/AppRun", std::string("#!/bin/sh\n") + kReportReady, 0755);
    auto updater = tryLock(store().lockFile);
    ASSERT_TRUE(updater);
    test::RecordedSplash page;
    std::thread start([this, &page] { runFlowThread(page.flow(store())); });
    waitUntilShown(page, kWaitingForLock);

    // The updater stages 2.0.0 and ends.
    putReadyCopy(store().pendingDir, "2.0.0", "staged");
    writeText(store().pendingReady, "2.0.0");
    updater->unlock();
    start.join();

    const std::string forcing = R"(setStatus("Zorunlu güncelleme uygulanıyor…"))";
    EXPECT_EQ(withoutReports(page.view().scripts()),
              (std::vector<std::string>{forcing, kWaitingForLock, forcing, R"(setVersion("v2.0.0"))",
                                        R"(setStatus("Başlatılıyor…"))", R"(setStatus("Hazırlanıyor…"))"}));
    EXPECT_EQ(service.payloadRequests, 0) << "downloaded again";
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(readText(data() + "/.installed_version"), "2.0.0");
    EXPECT_TRUE(exists(data() + "/app/tarvo.app/staged"));
    EXPECT_FALSE(exists(store().pendingDir));
    EXPECT_FALSE(exists(store().pendingReady));
    // It reported ready: its trial ended, and the copy kept for it went.
    EXPECT_FALSE(exists(data() + "/app.previous"));
}

TEST_F(ForcedRoadTest, FailuresSayThatAForcedUpdateFailed) {
    service.manifest["checksum_mac"] = std::string(64, '0');
    test::RecordedSplash page;
    const test::SteppedClock clock;  // the error's display passes at once
    runFlowThread(page.flow(store(), clock));

    const auto scripts = withoutReports(page.view().scripts());
    ASSERT_FALSE(scripts.empty());
    EXPECT_TRUE(scripts.back().starts_with(R"(setError("zorunlu güncelleme: indirme/doğrulama: SHA-256 uyuşmuyor)"))
        << scripts.back();
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(readText(data() + "/.installed_version"), "1.0.0");
    EXPECT_TRUE(exists(data() + "/app/tarvo.app/installed"));
}

// --- the kept manifest ----------------------------------------------------------

constexpr const char* kReportReadyNoting =
    "#!/bin/sh\ntouch \"$HOME/opened\" \"$HOME/Library/Application Support/TARVO/.ui_ready\"\n";

// Installs 1.0.0 under `data`, its AppRun noting in $HOME/opened that it ran.
void installOneOh(const std::string& data) {
    test::writeTree(data + "/app", test::payloadTree("installed"));
    writeText(data + "/app/tarvo.app/AppRun", kReportReadyNoting, 0755);
    writeText(payloadStamp(data + "/app"), "1.0.0");
    writeText(data + "/.installed_version", "1.0.0");
}

// A manifest as the updater keeps it: its signature, then its exact bytes.
std::string keptFile(const nlohmann::json& m) {
    const std::string body = m.dump();
    return test::sign(body) + "\n" + body;
}

nlohmann::json manifestFor(const std::string& version, const std::string& minVersion, const std::string& checksum) {
    nlohmann::json m = {{"version", version}, {"update_type", "full"},
                        {"download_url_mac", test::UpdateService::payloadURL()}, {"checksum_mac", checksum}};
    if (!minVersion.empty()) m["min_version"] = minVersion;
    return m;
}

// 1.0.0 installed and no update service on the port: connections are refused.
class OfflineTest : public test::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        exitCode = 0;
        installOneOh(data());
    }
    std::string kept() const { return data() + "/.kept_manifest"; }
    bool opened() const { return exists(home() + "/opened"); }
};

// What the updater kept last decides when the service cannot be reached: a
// forced update takes the forced road, which, unable to download, stops as it
// does with a fetched manifest; a tampered copy counts for nothing and goes.
TEST_F(OfflineTest, TheKeptManifestDecidesWhileTheServiceIsDown) {
    const std::string checksum(64, 'a');
    std::string tampered = keptFile(manifestFor("2.0.0", "", checksum));
    tampered.replace(tampered.rfind('}'), 1, R"(,"min_version":"2.0.0"})");
    struct Case {
        const char* name;
        std::string kept;
        bool forced;
        bool keptStays;
    } cases[] = {
        {"a forced update", keptFile(manifestFor("2.0.0", "2.0.0", checksum)), true, true},
        {"a forced update, tampered in", tampered, false, false},
        {"a newer version, not forced", keptFile(manifestFor("2.0.0", "1.0.0", checksum)), false, true},
        {"nothing kept", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exitCode = 0;
        std::filesystem::remove(home() + "/opened");
        std::filesystem::remove(kept());
        if (!c.kept.empty()) writeText(kept(), c.kept);
        test::RecordedSplash page;
        runFlowThread(page.flow(store()));

        const auto scripts = withoutReports(page.view().scripts());
        if (c.forced) {
            // The download retries the refused line within the budget, saying
            // so, and stops with the last failure's own error.
            ASSERT_GE(scripts.size(), 4u);
            EXPECT_EQ(std::vector<std::string>(scripts.begin(), scripts.begin() + 3),
                      (std::vector<std::string>{R"(setStatus("Zorunlu güncelleme uygulanıyor…"))",
                                                R"(setVersion("v2.0.0"))", R"(setStatus("İndiriliyor…"))"}));
            for (std::size_t i = 3; i + 1 < scripts.size(); ++i)
                EXPECT_EQ(scripts[i], R"(setStatus("İndirme aksadı, yeniden deneniyor…"))");
            EXPECT_TRUE(scripts.back().starts_with(R"(setError("zorunlu güncelleme: indirme/doğrulama: )"))
                << scripts.back();
            EXPECT_EQ(exitCode, 1);
            EXPECT_FALSE(opened()) << "the installed copy was opened";
        } else {
            EXPECT_EQ(scripts, kOpensOneOh);
            EXPECT_EQ(exitCode, 0);
            EXPECT_TRUE(opened());
        }
        EXPECT_EQ(page.view().terminations(), 1);
        EXPECT_EQ(readText(data() + "/.installed_version"), "1.0.0");
        EXPECT_TRUE(exists(data() + "/app/tarvo.app/installed"));
        EXPECT_EQ(exists(kept()), c.keptStays);
    }
}

// A service that accepts the connection and never answers (a dead proxy, a
// captive portal) no longer holds the start for the manifest's 6 s time-out:
// the installed copy opens, with the same statuses, once the short budget of
// the check has passed.
TEST_F(OfflineTest, AServiceThatNeverAnswersDoesNotHoldTheStart) {
    // Listening without ever accepting: the system completes the connection
    // and the TLS handshake waits for ever.
    UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(silent.get(), 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(silent.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(TARVO_TEST_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent.get(), 16), 0);

    test::RecordedSplash page;
    const auto start = std::chrono::steady_clock::now();
    runFlowThread(page.flow(store()));
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(withoutReports(page.view().scripts()), kOpensOneOh);
    EXPECT_TRUE(opened());
    EXPECT_EQ(exitCode, 0);
    // The budget is half a second, the ready marker's settling a quarter; the
    // manifest's time-out alone would take 6 s.
    EXPECT_LT(took, std::chrono::seconds(3));
}

nlohmann::json with(nlohmann::json m, const char* member, nlohmann::json value) {
    m[member] = std::move(value);
    return m;
}
nlohmann::json withSerial(nlohmann::json m, std::int64_t serial) { return with(std::move(m), "serial", serial); }

// With the service answering, the fresher of the fetched and the kept
// manifest decides: the higher serial, then the higher version, the fetched
// one on a tie. An expired or halted manifest forces nothing; a rollout never
// holds back the forced road.
TEST_F(FlowTest, TheFresherOfTheFetchedAndTheKeptManifestDecides) {
    const std::string archive = payload("2.0.0");
    const std::string checksum = test::sha256Hex(archive);
    struct Case {
        const char* name;
        nlohmann::json fetched, kept;
        bool forced;
    } cases[] = {
        {"kept newer and forcing", manifestFor("1.0.0", "", checksum), manifestFor("2.0.0", "2.0.0", checksum), true},
        {"a tie: the fetched one, not forcing", manifestFor("2.0.0", "", checksum),
         manifestFor("2.0.0", "2.0.0", checksum), false},
        {"fetched forcing, kept newer and not", manifestFor("2.0.0", "2.0.0", checksum),
         manifestFor("3.0.0", "", checksum), false},
        {"kept forcing, fetched older by version but newer by serial", withSerial(manifestFor("1.0.0", "", checksum), 8),
         withSerial(manifestFor("2.0.0", "2.0.0", checksum), 7), false},
        {"fetched forcing, kept higher by serial", withSerial(manifestFor("2.0.0", "2.0.0", checksum), 7),
         withSerial(manifestFor("1.0.0", "", checksum), 8), false},
        {"kept forcing with a serial, fetched without one", manifestFor("1.0.0", "", checksum),
         withSerial(manifestFor("2.0.0", "2.0.0", checksum), 7), true},
        {"forcing but expired", with(manifestFor("2.0.0", "2.0.0", checksum), "expires", "2020-01-01T00:00:00Z"),
         manifestFor("1.0.0", "", checksum), false},
        {"forcing but halted", with(manifestFor("2.0.0", "2.0.0", checksum), "halted", true),
         manifestFor("1.0.0", "", checksum), false},
        {"forcing, not held back by a rollout",
         with(manifestFor("2.0.0", "2.0.0", checksum), "rollout",
              nlohmann::json{{"start", "2100-01-01T00:00:00Z"}, {"hours", 1}}),
         manifestFor("1.0.0", "", checksum), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exitCode = 0;
        std::filesystem::remove_all(data());
        installOneOh(data());
        service.payload = archive;
        service.manifest = c.fetched;
        writeText(data() + "/.kept_manifest", keptFile(c.kept));
        test::RecordedSplash page;
        runFlowThread(page.flow(store()));

        if (c.forced) {
            EXPECT_EQ(withoutReports(page.view().scripts()),
                      installationRoad(R"(setStatus("Zorunlu güncelleme uygulanıyor…"))", "v2.0.0"));
            EXPECT_EQ(readText(data() + "/.installed_version"), "2.0.0");
        } else {
            EXPECT_EQ(withoutReports(page.view().scripts()), kOpensOneOh);
            EXPECT_EQ(readText(data() + "/.installed_version"), "1.0.0");
        }
        EXPECT_EQ(exitCode, 0);
    }
}

// A withdrawn release locks no one out. 2.0.0 is installed; the updater kept
// a manifest that forces 3.0.0. The publisher withdraws 3.0.0 (its archive is
// gone) and serves 2.0.1 under a higher serial: the start opens the installed
// copy, and the updater stages 2.0.1.
TEST_F(FlowTest, AWithdrawnForcedReleaseLocksNoOneOut) {
    installOneOh(data());
    writeText(payloadStamp(data() + "/app"), "2.0.0");
    writeText(data() + "/.installed_version", "2.0.0");
    nlohmann::json forcing = withSerial(manifestFor("3.0.0", "3.0.0", std::string(64, 'a')), 1800000000);
    forcing["download_url_mac"] = test::UpdateService::url("/withdrawn-3.0.0.zip");
    writeText(data() + "/.kept_manifest", keptFile(forcing));
    service.publish("2.0.1", payload("2.0.1"));
    service.manifest["serial"] = 1800000001;

    test::RecordedSplash page;
    runFlowThread(page.flow(store()));

    EXPECT_EQ(withoutReports(page.view().scripts()),
              (std::vector<std::string>{R"(setVersion("v2.0.0"))", R"(setStatus("Başlatılıyor…"))",
                                        R"(setStatus("Hazırlanıyor…"))"}));
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(exists(home() + "/opened"));

    backgroundUpdate(store(), builtInSettings(), installedVersion(store()));
    EXPECT_EQ(readText(data() + "/app.pending.ready"), "2.0.1");
}

// A halt or a withdrawal reaches the users who have the release staged
// already: 1.0.0 is installed, the updater staged 1.1.0 under serial 7 and
// kept that manifest. What the service says now decides whether the start
// swaps 1.1.0 in; the staged copy of a release it halts or has withdrawn is
// removed and never opened.
TEST_F(FlowTest, AStagedReleaseIsSwappedInOnlyWhenTheServiceStillOffersIt) {
    const std::string checksum(64, 'a');
    const nlohmann::json staged = withSerial(manifestFor("1.1.0", "", checksum), 7);
    struct Case {
        const char* name;
        nlohmann::json fetched;  // null: the service does not answer
        bool swapped;
    } cases[] = {
        {"halted since", with(withSerial(manifestFor("1.1.0", "", checksum), 8), "halted", true), false},
        {"withdrawn since: a lower version under a higher serial", withSerial(manifestFor("1.0.5", "", checksum), 8),
         false},
        {"still offered", withSerial(manifestFor("1.1.0", "", checksum), 8), true},
        {"a replay of an older halt stops nothing", with(withSerial(manifestFor("1.1.0", "", checksum), 6), "halted", true),
         true},
        {"the service down: the kept manifest decides", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exitCode = 0;
        std::filesystem::remove_all(data());
        std::filesystem::remove(home() + "/opened");
        installOneOh(data());
        putReadyCopy(data() + "/app.pending", "1.1.0", "staged");
        writeText(data() + "/app.pending/tarvo.app/AppRun", kReportReadyNoting, 0755);
        writeText(data() + "/app.pending.ready", "1.1.0");
        writeText(data() + "/.kept_manifest", keptFile(staged));
        writeText(data() + "/.manifest_serial", "7 " + test::sha256Hex(staged.dump()));
        service.manifest = c.fetched;
        if (c.fetched.is_null())
            service.setReply([](const httplib::Request&, httplib::Response& res) { res.status = 503; });
        else
            service.setReply(nullptr);
        test::RecordedSplash page;
        runFlowThread(page.flow(store()));

        const std::string version = c.swapped ? "1.1.0" : "1.0.0";
        EXPECT_EQ(withoutReports(page.view().scripts()),
                  (std::vector<std::string>{R"(setVersion("v)" + version + R"("))", R"(setStatus("Başlatılıyor…"))",
                                            R"(setStatus("Hazırlanıyor…"))"}));
        EXPECT_EQ(readText(data() + "/.installed_version"), version);
        EXPECT_EQ(exitCode, 0);
        EXPECT_TRUE(exists(home() + "/opened"));
        EXPECT_FALSE(exists(data() + "/app.pending.ready"));
        EXPECT_FALSE(exists(data() + "/app.pending"));
    }
}

// The first installation from an expired manifest stops with its fatal
// error, which names the cause; one within the grace for clocks installs.
TEST_F(FlowTest, TheFirstInstallationStopsAtAnExpiredManifest) {
    service.publish("1.0.0", payload("1.0.0"));
    service.manifest["expires"] = "2020-01-01T00:00:00Z";
    test::RecordedSplash page;
    const test::SteppedClock clock;  // the error's display passes at once
    runFlowThread(page.flow(store(), clock));

    const auto scripts = withoutReports(page.view().scripts());
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts.back(),
              R"(setError("manifest: manifestin geçerlilik süresi dolmuş (son geçerlilik: 2020-01-01T00:00:00Z) — )"
              R"(yayıncı yeniden imzalamalı"))");
    EXPECT_EQ(exitCode, 1);
    EXPECT_FALSE(exists(data() + "/.installed_version"));
}

// A first installation (the copy gone, the records kept) from a manifest
// older than one seen before stops with an error that says how it is older.
TEST_F(FlowTest, TheFirstInstallationStopsAtAReplayedManifestAndSaysHowItIsOlder) {
    const std::string zip = payload("1.0.0");
    const std::string refused = " — yeniden gönderilmiş olabilir, reddedildi";
    const struct {
        const char* name;
        std::optional<std::int64_t> serial;  // of the manifest served; nothing: none
        std::string error;
    } cases[] = {
        {"a lower serial", 99, "manifest daha önce görülenden eski (seri 99, görülen 100)" + refused},
        {"the same serial, other bytes", 100,
         "manifestin serisi daha önce başka bir içerikle görüldü (seri 100)" + refused},
        {"no serial", std::nullopt, "manifestin serisi yok (görülen 100)" + refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        std::filesystem::create_directories(data());
        exitCode = 0;
        {
            // Serial 100 seen, as an earlier run recorded it.
            auto lock = tryLock(store().lockFile);
            ASSERT_TRUE(lock);
            auto seen = decodeManifest(R"({"version":"0.9.0","serial":100})");
            ASSERT_TRUE(seen);
            ASSERT_TRUE(noteSerial(*lock, store(), *seen));
        }
        service.publish("1.0.0", zip);
        if (c.serial) service.manifest["serial"] = *c.serial;
        test::RecordedSplash page;
        const test::SteppedClock clock;  // the error's display passes at once
        runFlowThread(page.flow(store(), clock));

        const auto scripts = withoutReports(page.view().scripts());
        ASSERT_FALSE(scripts.empty());
        EXPECT_EQ(scripts.back(), R"(setError("manifest: )" + c.error + R"("))");
        EXPECT_EQ(exitCode, 1);
        EXPECT_FALSE(exists(data() + "/.installed_version"));
    }
}

}  // namespace
}  // namespace tarvo

// The installed road starts the background updater as this very program with
// "--bg-update": here that start does nothing, rather than run every test again.
int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == tarvo::kUpdaterSwitch) return 0;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
