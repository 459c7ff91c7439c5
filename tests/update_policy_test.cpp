// The update policy as one table: every road's answer to a manifest, given
// what is installed, staged and remembered.
#include "update_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "datadir.h"
#include "payload.h"
#include "refused_archives.h"
#include "trial.h"
#include "payload_fixture.h"
#include "test_support.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPlatform = "mac";
constexpr const char* kSum = "ab12";
constexpr const char* kUrl = "https://cdn/2.0.0.zip";

manifest decoded(const std::string& json) {
    auto m = decodeManifest(json);
    if (!m) throw std::runtime_error(m.error().message());
    return *m;
}

// A release 2.0.0 with an archive for the platform, and `extra` members.
manifest release(const std::string& extra = "", const std::string& version = "2.0.0") {
    return decoded(R"({"version":")" + version + R"(","download_url_mac":")" + kUrl + R"(","checksum_mac":")" + kSum +
                   "\"" + extra + "}");
}

TEST(UpdatePolicyTest, EveryRoadAnswersByTheTable) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    const auto secondsAt = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    PolicyFacts plain;
    plain.installed = "1.0.0";
    plain.now = now;
    auto with = [&](auto change) {
        PolicyFacts f = plain;
        change(f);
        return f;
    };
    const PolicyFacts failed = with([](PolicyFacts& f) { f.failedReleases = {{"ab12", "2.0.0"}}; });
    const PolicyFacts refusedLately =
        with([&](PolicyFacts& f) { f.refusedArchives = {{secondsAt(now - 1h), "AB12", kUrl}}; });
    const PolicyFacts refusedLongAgo =
        with([&](PolicyFacts& f) { f.refusedArchives = {{secondsAt(now - kRefusalBackOff), kSum, kUrl}}; });
    const PolicyFacts staged = with([](PolicyFacts& f) { f.pending = KnownRelease{"2.0.0", "AB12"}; });
    const PolicyFacts stagedOther = with([](PolicyFacts& f) { f.pending = KnownRelease{"2.0.0", "cd34"}; });
    const PolicyFacts stagedUnknown = with([](PolicyFacts& f) { f.pending = KnownRelease{"2.0.0", ""}; });
    const PolicyFacts onOld = with([](PolicyFacts& f) { f.installed = "0.9.0"; });

    using A = UpdateAction;
    using R = UpdateReason;
    const struct {
        const char* what;
        PolicyAsker asker;
        manifest m;
        PolicyFacts facts;
        UpdateDecision want;
    } rows[] = {
        {"a newer release is staged", PolicyAsker::updater, release(), plain, {A::stage, R::newerRelease}},
        {"the installed one is not", PolicyAsker::updater, release("", "1.0.0"), plain, {A::none, R::notNewer}},
        {"nor an older one", PolicyAsker::updater, release("", "0.9"), plain, {A::none, R::notNewer}},
        {"no version", PolicyAsker::updater, release("", " \\t"), plain, {A::refuse, R::noVersion}},
        {"no archive for the platform", PolicyAsker::updater,
         decoded(R"({"version":"2.0.0","download_url_linux":"u","checksum_linux":"s"})"), plain,
         {A::refuse, R::noArchive}},
        {"a URL without a checksum", PolicyAsker::updater, decoded(R"({"version":"2.0.0","download_url_mac":"u"})"),
         plain, {A::refuse, R::noArchive}},
        {"the same release staged already", PolicyAsker::updater, release(), staged, {A::none, R::alreadyStaged}},
        {"the same version staged from another archive", PolicyAsker::updater, release(), stagedOther,
         {A::stage, R::newerRelease}},
        {"a staged copy whose archive is unknown", PolicyAsker::updater, release(), stagedUnknown,
         {A::stage, R::newerRelease}},
        {"rolled back from", PolicyAsker::updater, release(), failed, {A::none, R::failedRelease}},
        {"the same version from another archive after a roll-back", PolicyAsker::updater,
         decoded(R"({"version":"2.0.0","download_url_mac":"u","checksum_mac":"ef56"})"), failed,
         {A::stage, R::newerRelease}},
        {"refused for its bytes an hour ago", PolicyAsker::updater, release(), refusedLately,
         {A::none, R::refusedArchive}},
        {"refused a day ago", PolicyAsker::updater, release(), refusedLongAgo, {A::stage, R::newerRelease}},
        {"the updater stages what forces", PolicyAsker::updater, release(R"(,"min_version":"2.0.0")"), plain,
         {A::stage, R::newerRelease}},

        {"the start leaves a newer release to the updater", PolicyAsker::start, release(), plain,
         {A::none, R::nothingForced}},
        {"a minimum above the installed copy forces", PolicyAsker::start, release(R"(,"min_version":"1.5")"), plain,
         {A::force, R::belowMinimum}},
        {"a minimum the installed copy meets", PolicyAsker::start, release(R"(,"min_version":"1.0.0")"), plain,
         {A::none, R::nothingForced}},
        {"a minimum above the manifest's own version", PolicyAsker::start, release(R"(,"min_version":"3")"), onOld,
         {A::none, R::nothingForced}},
        {"a forced release rolled back from", PolicyAsker::start, release(R"(,"min_version":"1.5")"), failed,
         {A::none, R::failedRelease}},
        {"a refused archive still forces: the user waits on that road", PolicyAsker::start,
         release(R"(,"min_version":"1.5")"), refusedLately, {A::force, R::belowMinimum}},
        {"a forced manifest without an archive is forced: the road says why", PolicyAsker::start,
         decoded(R"({"version":"2.0.0","min_version":"1.5"})"), plain, {A::force, R::belowMinimum}},
    };
    for (const auto& row : rows) {
        const UpdateDecision got = decideUpdate(row.asker, row.m, kPlatform, row.facts);
        EXPECT_EQ(got.action, row.want.action) << row.what;
        EXPECT_EQ(got.reason, row.want.reason) << row.what;
    }
}

TEST(UpdatePolicyTest, TheFresherManifestIsTheHigherVersionTheFetchedOnATie) {
    const manifest older = release("", "1.5"), newer = release("", "2.0.0"), tie = release(R"(,"min_version":"2")");
    EXPECT_EQ(fresherManifest(older, newer)->version, "2.0.0");
    EXPECT_EQ(fresherManifest(newer, older)->version, "2.0.0");
    EXPECT_EQ(fresherManifest(tie, newer)->minVersion, "2") << "fetched wins a tie";
    EXPECT_EQ(fresherManifest(std::nullopt, older)->version, "1.5");
    EXPECT_EQ(fresherManifest(older, std::nullopt)->version, "1.5");
    EXPECT_FALSE(fresherManifest(std::nullopt, std::nullopt));
}

class PolicyFactsTest : public test::SandboxTest {};

// The staged release counts only with a complete pending copy behind its
// ready file; the records are read as the roads left them.
TEST_F(PolicyFactsTest, AreReadFromTheStore) {
    const auto now = std::chrono::system_clock::now();
    {
        const auto held = lock();
        rememberRefusedArchive(held, store(), kUrl, kSum, now);
    }
    test::writeText(store().failedReleases, std::string(kSum) + " 1.5\n");
    test::writeText(store().pendingReady, "2.0.0\n");

    PolicyFacts facts = readPolicyFacts(PolicyAsker::updater, store(), "1.0.0", now);
    EXPECT_EQ(facts.installed, "1.0.0");
    EXPECT_FALSE(facts.pending) << "a ready file without its stamped copy";
    ASSERT_EQ(facts.failedReleases.size(), 1u);
    EXPECT_EQ(facts.failedReleases[0].version, "1.5");
    ASSERT_EQ(facts.refusedArchives.size(), 1u);
    EXPECT_EQ(facts.refusedArchives[0].url, kUrl);

    test::writeTree(store().pendingDir, test::payloadTree("staged"));
    {
        const auto held = lock();
        ASSERT_TRUE(stampPayload(held, store().pendingDir, "2.0.0", kSum));
    }
    facts = readPolicyFacts(PolicyAsker::updater, store(), "1.0.0", now);
    ASSERT_TRUE(facts.pending);
    EXPECT_EQ(facts.pending->version, "2.0.0");
    EXPECT_EQ(facts.pending->checksum, kSum);
    EXPECT_EQ(decideUpdate(PolicyAsker::updater, release(), kPlatform, facts).reason, UpdateReason::alreadyStaged);
}

}  // namespace
}  // namespace tarvo
