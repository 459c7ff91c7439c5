// The background updater against a real HTTPS update service on loopback (the
// port of the test build's built-in settings); the swap's own tests are in
// swap_test.cpp.
#include "bgupdate.h"
#include "swap.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base64.h"
#include "datadir.h"
#include "refused_archives.h"
#include "release_records.h"
#include "update_policy.h"
#include "trial.h"
#include "platform/lock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "archive_route.h"
#include "https_server.h"
#include "payload_fixture.h"
#include "update_service.h"
#include "test_support.h"

namespace tarvo {
namespace {

using test::exists;
using test::payloadTree;
using test::readText;
using test::UpdateService;
using test::sha256Hex;
using test::sign;
using test::readTree;
using test::Tree;
using test::writeText;
using test::writeTree;

class StoreTest : public test::StoreSandboxTest {};

// A refusal counts for the back-off from its own time, for its URL and
// checksum only; the record keeps the newest few.
TEST_F(StoreTest, ARefusedArchiveIsRememberedForTheBackOff) {
    using namespace std::chrono_literals;
    const std::string url = "https://cdn.example/tarvo-2.0.0.zip", sum = std::string(64, 'a');
    const std::chrono::system_clock::time_point at{1'700'000'000s};
    std::filesystem::create_directories(data());
    auto lock = tryLock(store().lockFile);
    ASSERT_TRUE(lock);
    rememberRefusedArchive(*lock, store(), url, sum, at);
    EXPECT_EQ(store().refusedArchives, data() + "/.refused_archives");
    const struct {
        const char* name;
        std::chrono::system_clock::time_point now;
        std::string url, checksum;
        bool refused;
    } cases[] = {
        {"at once", at, url, sum, true},
        {"its checksum in capitals", at, url, test::upperAscii(sum), true},
        {"just before the back-off ends", at + kRefusalBackOff - 1s, url, sum, true},
        {"once the back-off has ended", at + kRefusalBackOff, url, sum, false},
        {"the clock set back since", at - 1s, url, sum, false},
        {"another URL", at, url + "?2", sum, false},
        {"another checksum", at, url, std::string(64, 'b'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isRefusedArchive(store(), c.url, c.checksum, c.now), c.refused);
    }

    // Refused again: the back-off counts from the newer refusal.
    rememberRefusedArchive(*lock, store(), url, sum, at + 20h);
    EXPECT_TRUE(isRefusedArchive(store(), url, sum, at + 30h));
    // A publisher who moves from archive to archive: the oldest are forgotten.
    for (int i = 0; i < 100; ++i) rememberRefusedArchive(*lock, store(), url + "?" + std::to_string(i), sum, at + 21h);
    EXPECT_TRUE(isRefusedArchive(store(), url + "?99", sum, at + 21h));
    EXPECT_FALSE(isRefusedArchive(store(), url + "?0", sum, at + 21h));
    EXPECT_LT(std::ranges::count(readText(store().refusedArchives), '\n'), 100);
}

TEST_F(StoreTest, PendingPathsLieBesideThePayloadDirectory) {
    EXPECT_EQ(store().pendingDir, store().payloadDir + ".pending");
    EXPECT_EQ(store().pendingReady, store().payloadDir + ".pending.ready");
}

// --- background updater -----------------------------------------------------


class UpdaterTest : public StoreTest {
protected:
    std::string zipOf(const std::string& tag) {
        const std::string zip = home() + "/" + tag + ".zip";
        test::makePayload(zip, payloadTree(tag));
        return readText(zip);
    }
    // A payload with room to cut in (a file that does not deflate), and its archive.
    Tree roomyTree() {
        Tree tree = payloadTree("new");
        std::string noise(64 * 1024, '\0');
        for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
        tree["tarvo.app/noise"] = noise;
        return tree;
    }
    std::string storedZipOf(const Tree& tree) {
        test::makePayload(home() + "/stored.zip", tree, {"--level", "0"});
        return readText(home() + "/stored.zip");
    }
    // Files the download left in the temporary directory.
    std::vector<std::string> archivesLeft() const { return test::filesStartingWith(tmp(), "tarvo-payload-"); }
    void expectPendingUntouched(const Tree& pendingTree, const std::string& readyText) {
        EXPECT_EQ(readTree(pending()), pendingTree);
        EXPECT_EQ(readText(ready()), readyText);
    }

    UpdateService service;
};

TEST_F(UpdaterTest, NewerVersionIsStagedBesideTheInstalledPayload) {
    for (const char* installedVersion : {"1.0.0", ""}) {
        SCOPED_TRACE(std::string("installed \"") + installedVersion + "\"");
        std::filesystem::remove_all(data());
        installed("current", installedVersion);
        // An earlier staging of another build is replaced, not merged.
        writeTree(pending(), {{"stale", "x"}});
        writeText(ready(), "1.5.0");
        service.publish("v2.0.0", zipOf("new"));

        backgroundUpdate(store(), builtInSettings(), installedVersion);

        EXPECT_EQ(readTree(pending()), payloadTree("new"));
        EXPECT_EQ(readText(ready()), "v2.0.0") << "the manifest's text, unchanged";
        EXPECT_EQ(readText(payloadStamp(pending())), "v2.0.0");
        EXPECT_EQ(readTree(app()), payloadTree("current"));
        EXPECT_EQ(readText(marker()), installedVersion);
        EXPECT_TRUE(archivesLeft().empty());
        EXPECT_TRUE(tryLock(store().lockFile)) << "the updater released the lock";
        const std::string body = service.manifest.dump();
        EXPECT_EQ(readText(data() + "/.kept_manifest"), sign(body) + "\n" + body);
    }
}

TEST_F(UpdaterTest, StagedUpdateIsSwappedInAtTheNextStart) {
    installed("current", "1.0.0");
    service.publish("2.0.0", zipOf("new"));
    backgroundUpdate(store(), builtInSettings(), installedVersion(store()));
    applyPendingUpdate(store());
    EXPECT_EQ(readTree(app()), payloadTree("new"));
    EXPECT_EQ(installedVersion(store()), "2.0.0");
    EXPECT_FALSE(exists(pending()));
    EXPECT_FALSE(exists(ready()));
}

// While a running copy defers the swap, every start runs the updater again:
// the release staged already is not fetched again, another build of it is.
TEST_F(UpdaterTest, TheReleaseStagedAlreadyIsNotFetchedAgain) {
    installed("current", "1.0.0");
    service.publish("2.0.0", zipOf("new"));
    (void)service.server().takeRequests();
    const auto fetches = [&] {
        int n = 0;
        for (const auto& target : test::targets(service.server().takeRequests())) n += target == "/payload.zip";
        return n;
    };

    for (int run = 0; run < 3; ++run) backgroundUpdate(store(), builtInSettings(), "1.0.0");
    EXPECT_EQ(fetches(), 1);
    EXPECT_EQ(readTree(pending()), payloadTree("new"));
    EXPECT_EQ(readText(ready()), "2.0.0");

    service.publish("2.0.0", zipOf("rebuilt"));
    backgroundUpdate(store(), builtInSettings(), "1.0.0");
    EXPECT_EQ(fetches(), 1);
    EXPECT_EQ(readTree(pending()), payloadTree("rebuilt"));
}

// A release rolled back from is not staged again while the manifest names the
// same archive; the same version under another checksum, or another version,
// is. What is staged carries its archive's checksum for a later roll-back.
TEST_F(UpdaterTest, ARolledBackReleaseIsSkippedButAnyOtherArchiveIsStaged) {
    const std::string zip = zipOf("new");
    const std::string sum = sha256Hex(zip);
    const std::string capitals = test::upperAscii(sum);
    struct Case {
        const char* name;
        std::string remembered;  // the line of the failed release
        bool staged;
    } cases[] = {
        {"the same archive", sum + " 2.0.0", false},
        {"the same archive, its checksum in capitals", capitals + " 2.0.0", false},
        {"the same version under a new checksum", std::string(64, 'a') + " 2.0.0", true},
        {"another version of the same archive", sum + " 1.5.0", true},
        {"nothing remembered", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        installed("current", "1.0.0");
        if (!c.remembered.empty()) writeText(store().failedReleases, c.remembered + "\n");
        service.publish("2.0.0", zip);
        const int downloads = service.payloadRequests;

        backgroundUpdate(store(), builtInSettings(), "1.0.0");

        EXPECT_EQ(service.payloadRequests - downloads, c.staged ? 1 : 0);
        EXPECT_EQ(exists(ready()), c.staged);
        if (c.staged) {
            EXPECT_EQ(readText(payloadChecksum(pending())), sum);
        }
    }
}

TEST_F(UpdaterTest, NothingIsDownloadedWithoutANewerVersionOrUsableMembers) {
    struct Case {
        const char* name;
        const char* version;
        nlohmann::json url;
        nlohmann::json checksum;
        bool removeChecksum = false;
    };
    const std::string zip = zipOf("new");
    const nlohmann::json trueUrl = UpdateService::payloadURL(), trueSum = sha256Hex(zip);
    const Case cases[] = {
        {"equal version", "2.0.0", trueUrl, trueSum},
        {"equal version with prefix", "v2.0.0", trueUrl, trueSum},
        {"older version", "1.9.9", trueUrl, trueSum},
        {"url is a number", "3.0.0", 42, trueSum},
        {"url is null", "3.0.0", nullptr, trueSum},
        {"checksum is a number", "3.0.0", trueUrl, 7},
        {"checksum is an object", "3.0.0", trueUrl, nlohmann::json::object()},
        {"url is empty", "3.0.0", "", trueSum},
        {"checksum missing", "3.0.0", trueUrl, nullptr, true},
    };
    installed("current", "2.0.0");
    const Tree pendingTree = payloadTree("staged-before");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeTree(pending(), pendingTree);
        writeText(ready(), "2.5.0");
        service.publish(c.version, zip);
        service.manifest["download_url_mac"] = c.url;
        service.manifest["checksum_mac"] = c.checksum;
        if (c.removeChecksum) service.manifest.erase("checksum_mac");
        const int manifestsBefore = service.manifestRequests;

        backgroundUpdate(store(), builtInSettings(), "2.0.0");

        EXPECT_EQ(service.manifestRequests, manifestsBefore + 1);
        EXPECT_EQ(service.payloadRequests, 0);
        expectPendingUntouched(pendingTree, "2.5.0");
        // Kept all the same, its exact bytes under their signature.
        const std::string body = service.manifest.dump();
        EXPECT_EQ(readText(data() + "/.kept_manifest"), sign(body) + "\n" + body);
    }
}

// "YYYY-MM-DDTHH:MM:SSZ" `offset` from now.
std::string utcIn(std::chrono::seconds offset) {
    return schema::formatUtcTime(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + offset));
}

// The publisher's word, served in turn: a release staged, halted (its staged
// copy goes), an older manifest replayed (the halt stands, and the replay is
// neither kept nor remembered), a lower version under a higher serial (the
// withdrawal: staged), an expired manifest (nothing staged).
TEST_F(UpdaterTest, ThePublishersWordDecidesWhatIsStagedAndAReplayUndoesNothing) {
    using namespace std::chrono_literals;
    installed("current", "1.0.0");
    const std::string zip = zipOf("new");
    const std::string kept = data() + "/.kept_manifest";
    const auto serve = [&](const std::string& version, std::int64_t serial, nlohmann::json extra = {}) {
        service.publish(version, zip);
        service.manifest["serial"] = serial;
        for (const auto& [k, v] : extra.items()) service.manifest[k] = v;
        backgroundUpdate(store(), builtInSettings(), "1.0.0");
        return service.manifest.dump();
    };
    const auto keptBody = [&] { return readText(kept).substr(readText(kept).find('\n') + 1); };

    const std::string first = serve("2.0.0", 10);
    EXPECT_EQ(readText(ready()), "2.0.0");
    ASSERT_TRUE(seenSerial(store()));
    EXPECT_EQ(seenSerial(store())->serial, 10);

    const std::string halt = serve("2.0.0", 11, {{"halted", true}});
    EXPECT_FALSE(exists(ready()));
    EXPECT_FALSE(exists(pending())) << "the staged copy of a halted release goes";
    EXPECT_EQ(keptBody(), halt);

    service.manifest = nlohmann::json::parse(first);
    const int downloads = service.payloadRequests;
    backgroundUpdate(store(), builtInSettings(), "1.0.0");
    EXPECT_EQ(service.payloadRequests, downloads) << "a replay staged the halted release";
    EXPECT_FALSE(exists(ready()));
    EXPECT_EQ(keptBody(), halt) << "a replay was kept";
    EXPECT_EQ(seenSerial(store())->serial, 11);

    serve("1.5.0", 12);
    EXPECT_EQ(readText(ready()), "1.5.0") << "a lower version under a higher serial";

    serve("3.0.0", 13, {{"expires", utcIn(-49h)}});
    EXPECT_EQ(readText(ready()), "1.5.0") << "an expired manifest staged its release";
    serve("3.0.0", 14, {{"expires", utcIn(-47h)}});
    EXPECT_EQ(readText(ready()), "3.0.0") << "within the grace allowed for clocks that are off";

    serve("1.0.0", 15);
    EXPECT_FALSE(exists(ready())) << "a staged release the publisher withdrew since stays staged";
    EXPECT_FALSE(exists(pending()));
}

// A start does not swap in a release that the kept manifest halts or has
// withdrawn (a lower version under a serial): the swap is its first step,
// before any fetch. It removes the staged copy instead.
TEST_F(UpdaterTest, AStartDoesNotSwapInAReleaseTheKeptManifestHaltsOrWithdrew) {
    const struct {
        const char* name;
        nlohmann::json kept;
        bool swapped;
    } cases[] = {
        {"halted", {{"version", "2.0.0"}, {"serial", 5}, {"halted", true}}, false},
        {"not halted", {{"version", "2.0.0"}, {"serial", 5}, {"halted", false}}, true},
        {"withdrawn: a lower version under a serial", {{"version", "1.5.0"}, {"serial", 6}}, false},
        {"a lower version without a serial, as ever", {{"version", "1.5.0"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        installed("current", "1.0.0");
        staged("new", "2.0.0");
        const std::string body = c.kept.dump();
        writeText(data() + "/.kept_manifest", sign(body) + "\n" + body);

        applyPendingUpdate(store());

        EXPECT_EQ(installedVersion(store()), c.swapped ? "2.0.0" : "1.0.0");
        EXPECT_EQ(readTree(app()), payloadTree(c.swapped ? "new" : "current"));
        EXPECT_FALSE(exists(pending()));
        EXPECT_FALSE(exists(ready()));
    }
}

// Numbers in turn, counted: the draws of a test.
class ListedRandom final : public RandomSource {
public:
    explicit ListedRandom(std::vector<double> values) : values_(std::move(values)) {}
    std::uint64_t draw() override {
        const double v = values_.at(drawn++ % values_.size());
        return static_cast<std::uint64_t>(v * 0x1p64);
    }
    int drawn = 0;

private:
    std::vector<double> values_;
};

// A ramp: an installation stages once the share has passed its draw, which it
// keeps for the version and draws anew for the next one. A release that
// forces the installed copy does not wait.
TEST_F(UpdaterTest, ARampStagesOnceTheShareHasPassedTheDrawKeptForTheVersion) {
    using namespace std::chrono_literals;
    installed("current", "1.0.0");
    const std::string zip = zipOf("new");
    // A quarter of the ramp has passed.
    const nlohmann::json ramp = {{"start", utcIn(-25h)}, {"hours", 100}};
    ListedRandom random({0.5, 0.1});
    const auto run = [&](const std::string& version, const nlohmann::json& rollout, const char* minVersion = "") {
        service.publish(version, zip);
        service.manifest["rollout"] = rollout;
        if (*minVersion != '\0') service.manifest["min_version"] = minVersion;
        backgroundUpdate(store(), builtInSettings(), "1.0.0", systemClock(), EventLog(), random);
    };

    run("2.0.0", ramp);
    EXPECT_FALSE(exists(ready())) << "a draw of 0.5 at a quarter";
    run("2.0.0", ramp);
    EXPECT_EQ(random.drawn, 1) << "the draw is kept for the version";
    EXPECT_FALSE(exists(ready()));
    run("2.0.0", {{"start", utcIn(-75h)}, {"hours", 100}});
    EXPECT_EQ(readText(ready()), "2.0.0") << "three quarters passed the draw";

    run("2.1.0", ramp);
    EXPECT_EQ(random.drawn, 2) << "a new version, a new draw";
    EXPECT_EQ(readText(ready()), "2.1.0") << "a draw of 0.1 at a quarter";

    run("3.0.0", {{"start", utcIn(1h)}, {"hours", 100}}, "3.0.0");
    EXPECT_EQ(readText(ready()), "3.0.0") << "a forced release waited for its ramp";
}

// A replayed manifest is not acted on, so it draws nothing: serial 7 (2.0.0,
// ramped) alternating with a replay of serial 5 (1.5.0, ramped) keeps the one
// draw made for 2.0.0, and a publisher who moves between two versions keeps
// each version's own draw. Otherwise every alternation would be a fresh
// chance to pass the ramp.
TEST_F(UpdaterTest, AReplayDrawsNothingAndEachVersionKeepsItsDraw) {
    using namespace std::chrono_literals;
    installed("current", "1.0.0");
    const std::string zip = zipOf("new");
    const nlohmann::json ramp = {{"start", utcIn(-10h)}, {"hours", 100}};
    ListedRandom random({0.5, 0.6, 0.7, 0.8, 0.9});
    const auto run = [&](const std::string& version, std::int64_t serial) {
        service.publish(version, zip);
        service.manifest["rollout"] = ramp;
        service.manifest["serial"] = serial;
        backgroundUpdate(store(), builtInSettings(), "1.0.0", systemClock(), EventLog(), random);
    };
    run("1.5.0", 5);
    EXPECT_EQ(random.drawn, 1);
    for (int i = 0; i < 3; ++i) {
        run("2.0.0", 7);
        run("1.5.0", 5);  // a replay
    }
    EXPECT_EQ(random.drawn, 2) << "a replay drew again";
    EXPECT_FALSE(exists(ready()));

    run("1.5.1", 8);
    run("2.0.0", 9);
    run("1.5.1", 10);
    EXPECT_EQ(random.drawn, 3) << "a version seen before drew again";
}

// Over many fresh installations, the share that stages is the rollout's:
// none at 0 %, all at 100 %, and about half at 50 % (within 5 standard
// deviations of 200 out of 400). The draws are the system's own.
TEST_F(StoreTest, ARolloutReachesItsShareOfFreshInstallations) {
    using namespace std::chrono_literals;
    const auto now = std::chrono::system_clock::now();
    const auto at = [&](auto startAgo) {
        return R"(,"rollout":{"start":")" + schema::formatUtcTime(std::chrono::floor<std::chrono::seconds>(now - startAgo)) +
               R"(","hours":100})";
    };
    constexpr int kInstallations = 400;
    const struct {
        const char* name;
        std::string rollout;
        int low, high;
    } cases[] = {
        {"0 % (not begun)", at(-1h), 0, 0},
        {"50 %", at(50h), 150, 250},
        {"100 %", at(100h), kInstallations, kInstallations},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = decodeManifest(R"({"version":"2.0.0","download_url_mac":"u","checksum_mac":"s")" + c.rollout + "}");
        ASSERT_TRUE(m) << m.error().message();
        int staged = 0;
        for (int i = 0; i < kInstallations; ++i) {
            const Store fresh = Store::in(home() + "/installation-" + std::to_string(i));
            std::filesystem::remove_all(fresh.dataDir);
            PolicyFacts facts = readPolicyFacts(PolicyAsker::updater, fresh, "1.0.0", now);
            {
                auto held = tryLock((std::filesystem::create_directories(fresh.dataDir), fresh.lockFile));
                ASSERT_TRUE(held);
                facts.draw = drawForVersion(*held, fresh, m->version, systemRandom());
            }
            ASSERT_TRUE(rolloutDraw(fresh, m->version)) << "the draw is kept";
            staged += decideUpdate(PolicyAsker::updater, *m, facts).action == UpdateAction::stage;
        }
        EXPECT_GE(staged, c.low);
        EXPECT_LE(staged, c.high);
    }
}

TEST_F(UpdaterTest, FailedVerificationLeavesThePendingFiles) {
    installed("current", "1.0.0");
    staged("staged-before", "1.5.0");
    service.publish("2.0.0", zipOf("new"));
    service.manifest["checksum_mac"] = sha256Hex("something else");

    backgroundUpdate(store(), builtInSettings(), "1.0.0");

    EXPECT_EQ(service.payloadRequests, 1);
    expectPendingUntouched(payloadTree("staged-before"), "1.5.0");
    EXPECT_TRUE(archivesLeft().empty());
}

// An archive refused for its bytes (a digest other than the manifest's, a
// body past the manifest's size, the manifest's very bytes that are no zip or
// hold no program) would be refused again: later runs that find the manifest
// naming the same archive leave it. A server that fails says nothing of the
// bytes, and every run tries again.
TEST_F(UpdaterTest, AnArchiveRefusedForItsBytesIsFetchedOnce) {
    const std::string zip = zipOf("new");
    Tree withoutProgram = payloadTree("new");
    withoutProgram.erase(std::string(kPayloadProgram));
    const std::string noProgram = home() + "/no-program.zip";
    test::makePayload(noProgram, withoutProgram);
    struct Case {
        const char* name;
        const char* path;  // where the manifest sends the download
        std::function<void(nlohmann::json&)> spoil;
        int fetches;  // over three runs
        std::string archive = {};  // published in place of `zip`, with its true digest
    } cases[] = {
        {"a digest other than the manifest's", "/payload.zip",
         [](nlohmann::json& m) { m["checksum_mac"] = sha256Hex("something else"); }, 1},
        {"a body past the manifest's size", "/payload.zip",
         [&](nlohmann::json& m) { m["size_mac"] = zip.size() - 1; }, 1},
        {"its digest, but no zip", "/payload.zip", [](nlohmann::json&) {}, 1, "<html>not an archive</html>"},
        {"its digest, but no program in it", "/payload.zip", [](nlohmann::json&) {}, 1, readText(noProgram)},
        {"not found", "/gone.zip", [](nlohmann::json&) {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        installed("current", "1.0.0");
        service.publish("2.0.0", c.archive.empty() ? zip : c.archive);
        service.manifest["download_url_mac"] = UpdateService::url(c.path);
        c.spoil(service.manifest);
        (void)service.server().takeRequests();

        for (int run = 0; run < 3; ++run) backgroundUpdate(store(), builtInSettings(), "1.0.0");

        int fetches = 0;
        for (const auto& target : test::targets(service.server().takeRequests())) fetches += target == c.path;
        EXPECT_EQ(fetches, c.fetches);
        EXPECT_FALSE(exists(ready()));
        EXPECT_TRUE(archivesLeft().empty());
    }
}

// After a refusal the updater fetches again once the manifest names another
// archive (another URL or checksum), or once the back-off has passed.
TEST_F(UpdaterTest, ARefusedArchiveIsFetchedAgainForAnotherArchiveOrAfterADay) {
    using namespace std::chrono_literals;
    const std::string zip = zipOf("new");
    const std::string url = UpdateService::payloadURL(), wrong = sha256Hex("something else");
    const auto now = std::chrono::system_clock::now();
    const struct {
        const char* name;
        std::chrono::system_clock::duration ago;  // since the refusal
        std::string url, checksum;                // what the manifest names now
        bool fetched;
    } cases[] = {
        {"the same archive, an hour later", 1h, url, wrong, false},
        {"its checksum in capitals", 1h, url, test::upperAscii(wrong), false},
        {"the same archive, a day later", kRefusalBackOff + 1min, url, wrong, true},
        {"another URL", 1h, url + "?mirror", wrong, true},
        {"another checksum: the release mended", 1h, url, sha256Hex(zip), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        installed("current", "1.0.0");
        {
            auto lock = tryLock(store().lockFile);
            ASSERT_TRUE(lock);
            rememberRefusedArchive(*lock, store(), url, wrong, now - c.ago);
        }
        service.publish("2.0.0", zip);
        service.manifest["download_url_mac"] = c.url;
        service.manifest["checksum_mac"] = c.checksum;
        const int before = service.payloadRequests;

        backgroundUpdate(store(), builtInSettings(), "1.0.0");

        EXPECT_EQ(service.payloadRequests - before, c.fetched ? 1 : 0);
        EXPECT_EQ(exists(ready()), c.checksum == sha256Hex(zip));
    }
}

// The staged release goes ready file first; a ready file that cannot go
// keeps the release it names whole, and nothing is unpacked beside it: the
// next start swaps in exactly what the ready file names.
TEST_F(UpdaterTest, AReadyFileThatCannotGoKeepsItsReleaseWhole) {
    installed("current", "1.0.0");
    writeTree(pending(), payloadTree("staged-before"));
    writeText(payloadStamp(pending()), "1.5.0");
    test::UnremovableFile stays(ready(), "1.5.0");
    TARVO_REQUIRE_UNREMOVABLE(stays);
    service.publish("2.0.0", zipOf("new"));

    backgroundUpdate(store(), builtInSettings(), "1.0.0");

    EXPECT_EQ(readTree(pending()), payloadTree("staged-before"));
    EXPECT_EQ(readText(payloadStamp(pending())), "1.5.0");
    EXPECT_TRUE(archivesLeft().empty());

    applyPendingUpdate(store());

    EXPECT_EQ(readTree(app()), payloadTree("staged-before"));
    EXPECT_EQ(installedVersion(store()), "1.5.0");
}

TEST_F(UpdaterTest, UnpackingFailureRemovesThePendingDirectory) {
    installed("current", "1.0.0");
    staged("staged-before", "1.5.0");
    service.publish("2.0.0", "verified, but not a zip archive");

    backgroundUpdate(store(), builtInSettings(), "1.0.0");

    EXPECT_EQ(service.payloadRequests, 1);
    EXPECT_FALSE(exists(pending()));
    EXPECT_FALSE(exists(ready()));
    EXPECT_EQ(readTree(app()), payloadTree("current"));
    EXPECT_TRUE(archivesLeft().empty());
    EXPECT_TRUE(tryLock(store().lockFile));
}

// A line that stays down past the budget leaves what arrived in the data
// directory; the next run continues it when the manifest still names the same
// archive, and removes it otherwise. Recovery keeps only a whole pair.
TEST_F(UpdaterTest, ADownloadCutShortIsKeptAndContinuedByTheNextRun) {
    const Tree bigger = roomyTree();
    const std::string zip = storedZipOf(bigger);
    const std::string other = zipOf("other");
    const auto half = static_cast<std::int64_t>(zip.size() / 2);
    const auto size = static_cast<std::int64_t>(zip.size());
    std::string damaged = zip;
    damaged[zip.size() / 2] ^= 0x5a;
    const KeptDownload kept = store().keptDownload;
    EXPECT_EQ(kept.path, store().payloadDir + ".download");
    EXPECT_EQ(kept.recordPath, store().payloadDir + ".download.record");
    using B = test::ArchiveRoute::Behaviour;
    test::ArchiveRoute route(zip, B{});
    route.install(service.server().routes(), "/kept.zip");
    auto publishKept = [&](const std::string& version, const std::string& archive) {
        service.publish(version, archive);
        service.manifest["download_url_mac"] = UpdateService::url("/kept.zip");
        service.manifest["size_mac"] = zip.size();
    };

    // The first run: the line breaks half-way and then stays down.
    installed("current", "1.0.0");
    publishKept("2.0.0", zip);
    route.behave(B{.cutAfter = half, .failures = 1000, .failFrom = 2});
    backgroundUpdate(store(), builtInSettings(), "1.0.0");
    EXPECT_FALSE(exists(ready()));
    ASSERT_TRUE(exists(kept.recordPath));
    ASSERT_TRUE(readText(kept.path) == zip.substr(0, half)) << "kept " << readText(kept.path).size() << " bytes";
    const std::string keptBytes = readText(kept.path), keptRecord = readText(kept.recordPath);
    EXPECT_TRUE(tryLock(store().lockFile)) << "the updater released the lock";

    // A start in between: recovery leaves the pair alone, but not half of it.
    applyPendingUpdate(store());
    EXPECT_TRUE(exists(kept.path));
    EXPECT_TRUE(exists(kept.recordPath));
    for (const std::string& alone : {kept.path, kept.recordPath}) {
        SCOPED_TRACE(alone + " alone");
        discardKept(kept);
        writeText(alone, "x");
        applyPendingUpdate(store());
        EXPECT_FALSE(exists(kept.path));
        EXPECT_FALSE(exists(kept.recordPath));
    }

    const std::string toTheEnd = "bytes=" + std::to_string(size) + "-";
    const struct {
        const char* name;
        std::string version, archive;  // what the next run's manifest names
        Tree staged;                   // the tree staged, empty: none
        std::vector<std::string> rangesAsked;
        std::int64_t sent;              // body bytes that crossed the line
        std::string keptFile = {};      // what the kept download holds; "": the bytes kept above
        bool sizeAnnounced = true;      // the manifest gives size_mac
    } cases[] = {
        {"the same archive: continued", "2.0.0", zip, bigger, {"bytes=" + std::to_string(half) + "-"}, size - half},
        {"another archive: started afresh", "2.1.0", other, payloadTree("other"), {""},
         static_cast<std::int64_t>(other.size())},
        {"nothing newer any more: removed", "1.0.0", zip, {}, {}, 0},
        // An updater ended after its download and before unpacking leaves the
        // whole archive: its digest decides before anything is asked for.
        {"the whole archive kept: nothing fetched", "2.0.0", zip, bigger, {}, 0, zip},
        {"the whole archive kept, no size announced: the 416 tells", "2.0.0", zip, bigger, {toTheEnd}, 0, zip, false},
        {"as long as the archive but damaged: fetched whole", "2.0.0", zip, bigger, {""}, size, damaged},
        {"damaged, no size announced: fetched whole after the 416", "2.0.0", zip, bigger, {toTheEnd, ""}, size,
         damaged, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(pending());
        std::filesystem::remove(ready());
        writeText(kept.path, c.keptFile.empty() ? keptBytes : c.keptFile);
        writeText(kept.recordPath, keptRecord);
        test::ArchiveRoute& next = route;
        next.reset(c.archive, c.archive == zip ? "\"v1\"" : "\"v2\"", B{});
        publishKept(c.version, c.archive);
        service.manifest["size_mac"] = c.archive.size();
        if (!c.sizeAnnounced) service.manifest.erase("size_mac");

        backgroundUpdate(store(), builtInSettings(), "1.0.0");

        std::vector<std::string> asked;
        for (const auto& [range, ifRange] : next.rangesAsked()) asked.push_back(range);
        EXPECT_EQ(asked, c.rangesAsked);
        if (!c.staged.empty()) {
            EXPECT_TRUE(readTree(pending()) == c.staged);
            EXPECT_EQ(readText(ready()), c.version);
        } else {
            EXPECT_FALSE(exists(ready()));
        }
        // Only what was missing crossed the line.
        EXPECT_EQ(next.sent(), c.sent);
        EXPECT_FALSE(exists(kept.path));
        EXPECT_FALSE(exists(kept.recordPath));
        EXPECT_TRUE(archivesLeft().empty());
    }
}

// The validator under which the server sent the kept bytes goes back in
// If-Range byte for byte, whatever bytes it holds (HTTP allows any from 0x80
// on); a record as earlier launchers wrote it is read as well.
TEST_F(UpdaterTest, AKeptDownloadIsContinuedUnderItsValidatorByteForByte) {
    const Tree tree = roomyTree();
    const std::string zip = storedZipOf(tree);
    const auto half = static_cast<std::int64_t>(zip.size() / 2);
    const KeptDownload kept = store().keptDownload;
    using B = test::ArchiveRoute::Behaviour;
    test::ArchiveRoute route(zip, B{});
    route.install(service.server().routes(), "/kept.zip");
    const struct {
        const char* name;
        std::string etag;
        bool earlierRecord;  // the kept pair written by hand, its record in the earlier form
    } cases[] = {
        {"an ETag outside UTF-8", "\"\xff\xfe-v1\"", false},
        {"a record as earlier launchers wrote it", "\"v1\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        installed("current", "1.0.0");
        service.publish("2.0.0", zip);
        service.manifest["download_url_mac"] = UpdateService::url("/kept.zip");
        if (c.earlierRecord) {
            writeText(kept.path, zip.substr(0, half));
            const nlohmann::json record = {
                {"url", UpdateService::url("/kept.zip")}, {"checksum", sha256Hex(zip)}, {"validator", c.etag}};
            writeText(kept.recordPath, record.dump());
        } else {
            // The first run: the line breaks half-way and then stays down.
            route.reset(zip, c.etag, B{.cutAfter = half, .failures = 1000, .failFrom = 2});
            backgroundUpdate(store(), builtInSettings(), "1.0.0");
            EXPECT_FALSE(exists(ready()));
            ASSERT_TRUE(exists(kept.recordPath));
            ASSERT_EQ(readText(kept.path).size(), static_cast<std::size_t>(half));
        }

        route.reset(zip, c.etag, B{});
        backgroundUpdate(store(), builtInSettings(), "1.0.0");

        using Asked = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(route.rangesAsked(), (Asked{{"bytes=" + std::to_string(half) + "-", c.etag}}));
        EXPECT_EQ(route.sent(), static_cast<std::int64_t>(zip.size()) - half);
        EXPECT_TRUE(readTree(pending()) == tree);
        EXPECT_EQ(readText(ready()), "2.0.0");
        EXPECT_FALSE(exists(kept.path));
        EXPECT_FALSE(exists(kept.recordPath));
    }
}

TEST_F(UpdaterTest, UpdaterSkipsItsWorkWhileTheLockIsHeld) {
    installed("current", "1.0.0");
    service.publish("2.0.0", zipOf("new"));
    std::filesystem::create_directories(data());
    auto swap = tryLock(store().lockFile);
    ASSERT_TRUE(swap);

    backgroundUpdate(store(), builtInSettings(), "1.0.0");

    EXPECT_EQ(service.manifestRequests, 0);
    EXPECT_FALSE(exists(pending()));
}

}  // namespace
}  // namespace tarvo
