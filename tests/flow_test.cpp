// The roads of the start-up flow as the page receives them: the real flow on
// the flow thread's entry, a recording web view in place of the window, and an
// update service on the port of the test settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "datadir.h"
#include "platform/lock.h"
#include "flow.h"
#include "payload_fixture.h"
#include "test_support.h"
#include "update_service.h"

namespace tarvo {
namespace {

using test::exists;
using test::readText;
using test::writeText;

class FlowTest : public test::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        exitCode = 0;
    }
    // A payload whose AppRun reports ready at once.
    std::string payload(const std::string& version) {
        const std::string zip = tmp() + "/payload.zip";
        test::makePayload(zip, {}, {"--app", version});
        std::string bytes = readText(zip);
        std::filesystem::remove(zip);
        return bytes;
    }
    // The scripts without the download's own reports, which depend on timing.
    static std::vector<std::string> withoutReports(const std::vector<std::string>& scripts) {
        std::vector<std::string> kept;
        for (const auto& s : scripts)
            if (s.starts_with("setStatus") || s.starts_with("setVersion") || s.starts_with("setError") ||
                s == "setProgress(-1)")
                kept.push_back(s);
        return kept;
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

    test::UpdateService service;
};

TEST_F(FlowTest, FirstInstallationShowsEachStageInOrder) {
    service.publish("1.0.0", payload("1.0.0"));
    test::RecordedSplash page;
    runFlowThread(page.flow());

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
    runFlowThread(page.flow());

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

TEST_F(FlowTest, FatalStopShowsStageAndErrorThenStops) {
    struct Case {
        const char* remove;  // the manifest member taken away
        const char* version;
        const char* error;
    } cases[] = {
        {"download_url_mac", R"(setVersion("v1.0.0"))", R"(setError("manifest: mac için download_url/checksum yok"))"},
        // Installed, it could not be recorded, and every start would download it again.
        {"version", R"(setVersion("v"))", R"(setError("manifest: version yok"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remove);
        exitCode = 0;
        service.publish("1.0.0", payload("1.0.0"));
        service.manifest.erase(c.remove);
        test::RecordedSplash page;
        runFlowThread(page.flow());  // returns after the error has been shown for 5 s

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

// Two launchers started together on a fresh machine: the second finds the
// update lock taken by the first, waits with a status, and opens what the
// first installed instead of installing again.
TEST_F(FlowTest, ASecondInstallerWaitsAndOpensWhatTheFirstInstalled) {
    service.publish("1.0.0", payload("1.0.0"));
    std::filesystem::create_directories(data());
    auto first = tryLock(lockFile());
    ASSERT_TRUE(first);
    test::RecordedSplash page;
    std::thread second([&page] { runFlowThread(page.flow()); });
    const std::string waiting = R"(setStatus("Başka bir kurulum bekleniyor…"))";
    for (int i = 0; i < 500 && std::ranges::count(page.view().scripts(), waiting) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The first completes its installation and lets go.
    test::writeTree(data() + "/app", test::payloadTree("first"));
    writeText(data() + "/app/tarvo.app/AppRun",
              "#!/bin/sh\ntouch \"$HOME/Library/Application Support/TARVO/.ui_ready\"\n", 0755);
    writeText(payloadStamp(data() + "/app"), "1.0.0");
    writeText(data() + "/.installed_version", "1.0.0");
    first->unlock();
    second.join();

    EXPECT_EQ(withoutReports(page.view().scripts()), (std::vector<std::string>{
                                                         R"(setStatus("Güncelleme denetleniyor…"))",
                                                         waiting,
                                                         R"(setVersion("v1.0.0"))",
                                                         R"(setStatus("Başlatılıyor…"))",
                                                         R"(setStatus("Hazırlanıyor…"))",
                                                     }));
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(service.payloadRequests, 0) << "installed again";
    EXPECT_TRUE(exists(data() + "/app/tarvo.app/first"));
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
    runFlowThread(page.flow());

    EXPECT_EQ(withoutReports(page.view().scripts()),
              installationRoad(R"(setStatus("Zorunlu güncelleme uygulanıyor…"))", "v2.0.0"));
    EXPECT_EQ(service.manifestRequests, 1);
    EXPECT_EQ(readText(data() + "/.installed_version"), "2.0.0");
    EXPECT_EQ(exitCode, 0);
}

TEST_F(ForcedRoadTest, FailuresSayThatAForcedUpdateFailed) {
    service.manifest["checksum_mac"] = std::string(64, '0');
    test::RecordedSplash page;
    runFlowThread(page.flow());

    const auto scripts = withoutReports(page.view().scripts());
    ASSERT_FALSE(scripts.empty());
    EXPECT_TRUE(scripts.back().starts_with(R"(setError("zorunlu güncelleme: indirme/doğrulama: SHA-256 uyuşmuyor)"))
        << scripts.back();
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(readText(data() + "/.installed_version"), "1.0.0");
    EXPECT_TRUE(exists(data() + "/app/tarvo.app/installed"));
}

}  // namespace
}  // namespace tarvo
