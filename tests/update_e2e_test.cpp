// The real launcher binary (test settings) against nginx on loopback serving
// signed manifests and payloads: installation, fatal stops, background update,
// staged swap, forced update.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "payload_fixture.h"
#include "test_support.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::exists;
using test::readText;
using test::writeText;

const std::string kScripts = std::string(TARVO_SOURCE_DIR) + "/scripts";
const std::string kPki = TARVO_TEST_PKI;

int sh(const std::string& command) { return std::system(command.c_str()); }
std::string q(const std::string& s) { return "'" + s + "'"; }

class UpdateTest : public test::SandboxTest {
protected:
    // Each test starts its own service, in a folder of its own (ctest runs each
    // test in a process and a network namespace of its own, side by side); a
    // service that cannot start fails the test rather than skipping it.
    void SetUp() override {
        SandboxTest::SetUp();
        startService();
    }
    // `rate` in nginx's units paces the payloads ("" for the line's own rate).
    void startService(const std::string& rate = "") {
        sh(kScripts + "/update-service stop " + q(serviceDir()));
        // The port may still be held for a moment by the connections of an
        // earlier test's service; show who holds it if it stays taken.
        const std::string start = (rate.empty() ? "" : "TARVO_SERVICE_RATE=" + rate + " ") + kScripts +
                                  "/update-service start " + q(serviceDir()) + " " +
                                  std::to_string(TARVO_TEST_PORT) + " " + q(kPki + "/server.pem") + " " +
                                  q(kPki + "/server.key") + " 2>/dev/null";
        for (int attempt = 0; sh(start) != 0; ++attempt) {
            if (attempt == 10) {
                sh("ss -tanp state all '( sport = :" + std::to_string(TARVO_TEST_PORT) + " )'");
                FAIL() << "the update service cannot start on port " << TARVO_TEST_PORT;
            }
            std::this_thread::sleep_for(1s);
        }
    }
    void TearDown() override {
        sh(kScripts + "/update-service stop " + q(serviceDir()));
        SandboxTest::TearDown();
    }

    // A payload zip whose AppRun records its version and reports ready, with
    // `fillerKiB` KiB that do not compress; without AppRun, a README alone.
    std::string payload(const std::string& version, bool withAppRun = true, int fillerKiB = 0) {
        const std::string zip = tmpWork_.path() + "/tarvo-" + version + ".zip";
        std::vector<std::string> options;
        if (withAppRun) options = {"--app", version};
        if (fillerKiB > 0) options.insert(options.end(), {"--filler", std::to_string(fillerKiB)});
        test::makePayload(zip, withAppRun ? test::Tree{} : test::Tree{{"tarvo.app/README", "demo " + version}},
                          options);
        return zip;
    }
    void publish(const std::string& version, const std::string& zip, const std::string& extra = "") {
        ASSERT_EQ(sh(kScripts + "/update-service publish " + q(serviceDir()) + " " +
                     q(kPki + "/test-only-signing.pem") + " " + q(TARVO_PUBLISH_TOOL) + " " + version + " " +
                     q(zip) + " " + extra),
                  0);
    }
    // Serves `body` with the signature of `signedBody` (the same bytes unless tampered).
    void serveRaw(const std::string& body, const std::string& signedBody) {
        const std::string file = tmpWork_.path() + "/manifest.json", signedFile = tmpWork_.path() + "/signed.json";
        writeText(file, body);
        writeText(signedFile, signedBody);
        const std::string sigFile = tmpWork_.path() + "/sig";
        ASSERT_EQ(sh(q(TARVO_PUBLISH_TOOL) + " sign " + q(kPki + "/test-only-signing.pem") + " " + q(signedFile) +
                     " > " + q(sigFile)),
                  0);
        std::string sig = readText(sigFile);
        while (!sig.empty() && (sig.back() == '\n')) sig.pop_back();
        ASSERT_EQ(sh(kScripts + "/update-service raw " + q(serviceDir()) + " " + q(file) + " " + q(sig)), 0);
    }
    std::string payloadURL(const std::string& name) {
        return "https://127.0.0.1:" + std::to_string(TARVO_TEST_PORT) + "/payloads/" + name;
    }
    std::string sha256(const std::string& file) {
        const std::string out = tmpWork_.path() + "/sum";
        sh("sha256sum " + q(file) + " | cut -c1-64 > " + q(out));
        std::string s = readText(out);
        return s.substr(0, 64);
    }
    void copyToService(const std::string& zip, const std::string& name) {
        ASSERT_EQ(sh("cp " + q(zip) + " " + q(serviceDir() + "/www/payloads/" + name)), 0);
    }

    test::Finished runLauncher(std::vector<std::string> args = {}, const test::RunOptions& options = {}) {
        return test::runProgram(TARVO_LAUNCHER_TEST, args, {"HOME=" + home(), "TMPDIR=" + tmp()}, 90s, options);
    }
    // 1.0.0 installed and opened twice; the second start's updater has staged 1.1.0.
    void stageOneOneBesideOneOh() {
        publish("1.0.0", payload("1.0.0"));
        ASSERT_EQ(runLauncher().exitStatus, 0);
        publish("1.1.0", payload("1.1.0"));
        ASSERT_EQ(runLauncher().exitStatus, 0);
        ASSERT_EQ(waitForPending(), "1.1.0");
    }
    std::vector<std::string> leftovers() { return test::filesStartingWith(tmp(), "tarvo-payload-"); }
    // Waits for the detached background updater to stage an update.
    std::string waitForPending() {
        for (int i = 0; i < 200 && !exists(data() + "/app.pending.ready"); ++i) std::this_thread::sleep_for(50ms);
        // The lock is released after the ready file is written; wait for the updater to end.
        waitForUnlocked();
        return readText(data() + "/app.pending.ready");
    }
    void waitForUnlocked() {
        for (int i = 0; i < 200; ++i) {
            int fd = ::open((data() + "/.update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (fd >= 0) ::close(fd);
            if (free) return;
            std::this_thread::sleep_for(50ms);
        }
    }

    // Waits until the updater that the last start began has done its work:
    // its manifest request, which follows the start's own, and then its lock.
    void waitForUpdater(int manifestsBeforeTheStart) {
        for (int i = 0; i < 200 && manifestFetches() < manifestsBeforeTheStart + 2; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_GE(manifestFetches(), manifestsBeforeTheStart + 2) << "no updater ran";
        waitForUnlocked();
    }
    // Payload archives the service has served so far.
    int payloadFetches() {
        const std::string log = readText(serviceDir() + "/logs/access.log");
        int n = 0;
        for (std::size_t at = 0; (at = log.find("GET /payloads/", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    // Manifest requests the service has answered so far.
    int manifestFetches() {
        const std::string log = readText(serviceDir() + "/logs/access.log");
        int n = 0;
        for (std::size_t at = 0; (at = log.find("GET /api/latest", at)) != std::string::npos; ++at) ++n;
        return n;
    }

    std::string serviceDir() const { return tmpWork_ / "service"; }

    test::TempDir tmpWork_;
};

TEST_F(UpdateTest, FirstInstallation) {
    publish("1.0.0", payload("1.0.0"));
    const int fetchesBefore = manifestFetches();
    auto run = runLauncher();
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(readText(data() + "/.installed_version"), "1.0.0");
    EXPECT_EQ(readText(data() + "/.managed_launch"), "1.0.0");
    EXPECT_TRUE(exists(data() + "/app/tarvo.app/AppRun"));
    EXPECT_EQ(readText(home() + "/opened"), "1.0.0\n");
    EXPECT_FALSE(exists(data() + "/.ui_ready"));
    EXPECT_TRUE(leftovers().empty());
    // The first installation starts no background updater: one fetch only.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(manifestFetches() - fetchesBefore, 1);
}

TEST_F(UpdateTest, FailuresOfTheFirstInstallationStopWithStatusOne) {
    const std::string good = payload("2.0.0");
    const std::string notZip = tmpWork_.path() + "/not-a-zip.zip";
    writeText(notZip, "this is not a zip archive\n");
    const std::string noAppRun = payload("2.0.1", false);
    copyToService(good, "good.zip");
    copyToService(notZip, "not-a-zip.zip");
    copyToService(noAppRun, "no-apprun.zip");
    auto manifest = [&](const std::string& file, const std::string& digest) {
        return R"({"version":"2.0.0","update_type":"full","download_url_mac":")" + payloadURL(file) +
               R"(","checksum_mac":")" + digest + R"("})";
    };
    struct {
        const char* name;
        std::string body, signedBody;
        bool installed;  // payload directory and marker in place afterwards
    } cases[] = {
        {"wrong checksum", manifest("good.zip", std::string(64, '0')), "", false},
        {"tampered manifest", manifest("good.zip", sha256(good)),
         manifest("good.zip", sha256(good)) + " ", false},
        {"no download_url_mac",
         R"({"version":"2.0.0","download_url_linux":"x","checksum_mac":")" + sha256(good) + R"("})", "", false},
        {"payload not a zip", manifest("not-a-zip.zip", sha256(notZip)), "", false},
        {"payload without AppRun", manifest("no-apprun.zip", sha256(noAppRun)), "", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir caseHome;
        if (c.signedBody.empty()) c.signedBody = c.body;
        serveRaw(c.body, c.signedBody);
        auto run = test::runProgram(TARVO_LAUNCHER_TEST, {}, {"HOME=" + caseHome.path(), "TMPDIR=" + tmp()}, 90s);
        const std::string caseData = caseHome.path() + "/Library/Application Support/TARVO";
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_GT(run.seconds, 4.9);  // the error stays on screen for 5 s
        EXPECT_TRUE(leftovers().empty());
        EXPECT_EQ(exists(caseData + "/app/tarvo.app"), c.installed);
        EXPECT_EQ(exists(caseData + "/.installed_version"), c.installed);
    }
}

// The window is a process of its own: the engine's web process killed while
// the payload downloads stops neither the download nor the opening.
TEST_F(UpdateTest, TheEngineDyingDuringTheDownloadStopsNothing) {
    startService("64k");  // some 4 s for the payload below: the window process starts meanwhile
    publish("1.0.0", payload("1.0.0", true, 256));
    std::atomic<int> kills{0};
    test::Finished run;
    {
        test::Watcher killer([&] {
            if (leftovers().empty()) return;  // the download has not begun
            for (const auto& d : test::descendants())
                if (d.comm.starts_with("WebKitWebProces") && ::kill(d.pid, SIGKILL) == 0) ++kills;
        });
        run = runLauncher();
    }
    EXPECT_GT(kills, 0) << "no web process was seen during the download";
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(readText(data() + "/.installed_version"), "1.0.0");
    EXPECT_EQ(readText(home() + "/opened"), "1.0.0\n");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdateTest, BackgroundUpdateStagesAndTheNextStartSwaps) {
    publish("1.0.0", payload("1.0.0"));
    ASSERT_EQ(runLauncher().exitStatus, 0);

    publish("1.1.0", payload("1.1.0"));
    ASSERT_EQ(runLauncher().exitStatus, 0);  // opens 1.0.0, starts the updater
    EXPECT_EQ(waitForPending(), "1.1.0");
    EXPECT_TRUE(exists(data() + "/app.pending/tarvo.app/AppRun"));
    EXPECT_EQ(readText(data() + "/.installed_version"), "1.0.0");
    EXPECT_TRUE(leftovers().empty());

    ASSERT_EQ(runLauncher().exitStatus, 0);  // swaps, then opens 1.1.0
    EXPECT_EQ(readText(data() + "/.installed_version"), "1.1.0");
    EXPECT_FALSE(exists(data() + "/app.pending"));
    EXPECT_FALSE(exists(data() + "/app.pending.ready"));
    EXPECT_EQ(readText(home() + "/opened"), "1.0.0\n1.0.0\n1.1.0\n");
    waitForUnlocked();
}

// A release published from its folder, as a publisher does (the service packs
// it with "tarvo-publish release"), carries the per-file index: the update
// to a release where one small file changed fetches about that file, not the
// archive.
TEST_F(UpdateTest, AReleasePublishedFromItsFolderIsFetchedByWhatChanged) {
    std::mt19937 gen(7);
    std::string assets(4u << 20, '\0');  // bytes that do not compress
    for (auto& c : assets) c = static_cast<char>(gen());
    const auto folder = [&](const std::string& version) {
        const std::string dir = tmpWork_.path() + "/app-" + version;
        writeText(dir + "/tarvo.app/AppRun",
                  "#!/bin/sh\necho " + version +
                      " >> \"$HOME/opened\"\ntouch \"$HOME/Library/Application Support/TARVO/.ui_ready\"\n",
                  0755);
        writeText(dir + "/tarvo.app/assets.bin", assets);
        return dir;
    };
    publish("1.0.0", folder("1.0.0"));
    ASSERT_EQ(runLauncher().exitStatus, 0);
    publish("1.1.0", folder("1.1.0"));
    ASSERT_EQ(runLauncher().exitStatus, 0);  // opens 1.0.0, the updater stages 1.1.0
    ASSERT_EQ(waitForPending(), "1.1.0");

    const auto archive = std::filesystem::file_size(serviceDir() + "/www/payloads/tarvo-1.1.0.zip");
    std::optional<nlohmann::json> delta;
    std::istringstream lines(readText(data() + "/events.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "delta") delta = std::move(event);
    }
    ASSERT_TRUE(delta) << "the update took no delta road";
    EXPECT_EQ(delta->value("outcome", ""), "staged") << delta->dump();
    EXPECT_LT(delta->value("fetched", std::int64_t{-1}), static_cast<std::int64_t>(archive / 10)) << delta->dump();
    ASSERT_EQ(runLauncher().exitStatus, 0);  // swaps, then opens 1.1.0
    EXPECT_EQ(readText(data() + "/app/tarvo.app/assets.bin"), assets);
    EXPECT_EQ(readText(home() + "/opened"), "1.0.0\n1.0.0\n1.1.0\n");
    waitForUnlocked();
}

// A launcher started from inside the payload (a terminal left there) runs from
// it itself, which does not count; nor may what it starts of its own.
TEST_F(UpdateTest, AStartFromInsideThePayloadStillSwaps) {
    ASSERT_NO_FATAL_FAILURE(stageOneOneBesideOneOh());
    ASSERT_EQ(runLauncher({}, {.workingDirectory = data() + "/app/tarvo.app"}).exitStatus, 0);
    EXPECT_EQ(readText(data() + "/.installed_version"), "1.1.0");
    EXPECT_FALSE(exists(data() + "/app.pending.ready"));
    EXPECT_EQ(readText(home() + "/opened"), "1.0.0\n1.0.0\n1.1.0\n");
    waitForUnlocked();
}

TEST_F(UpdateTest, NoSwapWhileTheLockIsHeld) {
    ASSERT_NO_FATAL_FAILURE(stageOneOneBesideOneOh());

    int fd = ::open((data() + "/.update.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(runLauncher().exitStatus, 0);
    EXPECT_EQ(readText(data() + "/.installed_version"), "1.0.0");
    EXPECT_TRUE(exists(data() + "/app.pending.ready"));
    ::close(fd);
}

TEST_F(UpdateTest, ForcedUpdateReinstallsBeforeOpening) {
    publish("1.0.0", payload("1.0.0"));
    ASSERT_EQ(runLauncher().exitStatus, 0);
    publish("1.2.0", payload("1.2.0"), "--min-version 1.1.0");
    ASSERT_EQ(runLauncher().exitStatus, 0);
    EXPECT_EQ(readText(data() + "/.installed_version"), "1.2.0");
    EXPECT_EQ(readText(home() + "/opened"), "1.0.0\n1.2.0\n");  // the old copy never opened again
}

// A release whose AppRun fails at once: the updater stages it, the next start
// swaps it in, sees it fail, puts the previous copy back and opens that; the
// updater then leaves that archive alone. The same version published again
// under a new checksum, fixed, is staged and opened as usual.
TEST_F(UpdateTest, ABrokenReleaseIsRolledBackAndAFixedOneTakenAgain) {
    publish("1.0.0", payload("1.0.0"));
    ASSERT_EQ(runLauncher().exitStatus, 0);

    const std::string brokenDir = tmpWork_.path() + "/broken";
    const std::string broken = tmpWork_.path() + "/tarvo-2.0.0-broken.zip";
    writeText(brokenDir + "/tarvo.app/AppRun", "#!/bin/sh\necho 2.0.0 >> \"$HOME/opened\"\nexit 1\n", 0755);
    ASSERT_EQ(sh("cd " + q(brokenDir) + " && zip -qr " + q(broken) + " tarvo.app"), 0);
    publish("2.0.0", broken);
    ASSERT_EQ(runLauncher().exitStatus, 0);  // opens 1.0.0, the updater stages 2.0.0
    ASSERT_EQ(waitForPending(), "2.0.0");

    const int downloads = payloadFetches();
    int manifests = manifestFetches();
    ASSERT_EQ(runLauncher().exitStatus, 0);  // swaps 2.0.0 in, rolls back, opens 1.0.0
    EXPECT_EQ(readText(home() + "/opened"), "1.0.0\n1.0.0\n2.0.0\n1.0.0\n");
    EXPECT_EQ(readText(data() + "/.installed_version"), "1.0.0");
    EXPECT_FALSE(exists(data() + "/app.previous"));
    waitForUpdater(manifests);
    EXPECT_FALSE(exists(data() + "/app.pending.ready"));
    // On record: the failed trial, the roll-back, and the updater's skip.
    const std::string log = readText(data() + "/events.jsonl");
    for (const char* line : {R"("event":"trial","version":"2.0.0","outcome":"failed")",
                             R"("event":"roll_back","from":"2.0.0","to":"1.0.0","outcome":"done")",
                             R"("event":"policy","action":"none","reason":"failed_release","version":"2.0.0")"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " not in:\n" << log;

    manifests = manifestFetches();
    ASSERT_EQ(runLauncher().exitStatus, 0);  // 1.0.0 again
    waitForUpdater(manifests);
    EXPECT_FALSE(exists(data() + "/app.pending.ready"));
    EXPECT_EQ(payloadFetches(), downloads) << "the failed archive was fetched again";

    publish("2.0.0", payload("2.0.0"));  // fixed: another archive
    ASSERT_EQ(runLauncher().exitStatus, 0);
    ASSERT_EQ(waitForPending(), "2.0.0");
    ASSERT_EQ(runLauncher().exitStatus, 0);
    EXPECT_EQ(readText(data() + "/.installed_version"), "2.0.0");
    EXPECT_EQ(readText(home() + "/opened"), "1.0.0\n1.0.0\n2.0.0\n1.0.0\n1.0.0\n1.0.0\n2.0.0\n");
    EXPECT_FALSE(exists(data() + "/app.previous")) << "2.0.0 reported ready";
    waitForUnlocked();
}

// A release whose own version falls short of its "min_version" could never
// satisfy it: forced, it would be downloaded and reinstalled at every start.
TEST_F(UpdateTest, AMinimumAboveTheManifestsOwnVersionForcesNothing) {
    publish("1.0.0", payload("1.0.0"));
    ASSERT_EQ(runLauncher().exitStatus, 0);
    const std::string slip = payload("1.5.0");
    copyToService(slip, "slip.zip");
    const std::string manifest = R"({"version":"1.5.0","update_type":"full","min_version":"2.0.0","download_url_mac":")" +
                                 payloadURL("slip.zip") + R"(","checksum_mac":")" + sha256(slip) + R"("})";
    serveRaw(manifest, manifest);
    ASSERT_EQ(runLauncher().exitStatus, 0);
    EXPECT_EQ(readText(home() + "/opened"), "1.0.0\n1.0.0\n");
    EXPECT_EQ(readText(data() + "/.installed_version"), "1.0.0");
    waitForUnlocked();  // the background updater of that start
}

}  // namespace
}  // namespace tarvo
