// The update policy as one table: every road's answer to a manifest, given
// what is installed, staged and remembered.
#include "update_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "datadir.h"
#include "release_records.h"
#include "payload.h"
#include "refused_archives.h"
#include "trial.h"
#include "payload_fixture.h"
#include "test_support.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// Lower case here, while several facts below hold the same checksum as "AB12": those rows pass
// only if checksums are compared without regard to letter case.
constexpr const char* kSum = "ab12";
constexpr const char* kUrl = "https://cdn/2.0.0.zip";

// Throws when the text does not decode, so a slip in a test's own JSON ends that test with the
// decoder's message instead of dereferencing an empty result.
manifest decoded(const std::string& json) {
    auto m = decodeManifest(json);
    if (!m) throw std::runtime_error(m.error().message());
    return *m;
}

// A release 2.0.0 with an archive for the platform, and `extra` members.
manifest release(const std::string& extra = "", const std::string& version = "2.0.0") {
    // `extra` is spliced in right after the checksum's closing quote, so it must be empty or begin
    // with a comma: `,"serial":10` makes the object end in "checksum_mac":"ab12","serial":10}.
    // `version` goes in unescaped, which lets one row pass " \\t" and have JSON read it as a space
    // and a tab.
    return decoded(R"({"version":")" + version + R"(","download_url_mac":")" + kUrl + R"(","checksum_mac":")" + kSum +
                   "\"" + extra + "}");
}

// Some rows carry two grounds for an answer at once, and the expected reason then fixes which
// ground wins. A withdrawn release whose replacement has failed before still answers `withdrawn`,
// and a replayed manifest that would force answers `staleSerial`. Reordering the checks in
// decideUpdate can therefore break rows that look unrelated to the change.
TEST(UpdatePolicyTest, EveryRoadAnswersByTheTable) {
    // A fixed moment keeps every age below independent of the clock. It is a whole number of
    // hours, so cutting times to seconds for the manifest loses nothing.
    const auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    // Refusals are recorded as whole seconds since 1970, not as time points, so the facts below
    // need this conversion.
    const auto secondsAt = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    // The base case: 1.0.0 installed, with nothing staged, seen, failed, refused or drawn. The
    // other facts are this one with the named changes, so a row's answer can be put down to those
    // changes.
    PolicyFacts plain;
    plain.installed = "1.0.0";
    plain.now = now;
    // Works on a copy, so no change leaks from one set of facts into another or back into `plain`.
    auto with = [&](auto change) {
        PolicyFacts f = plain;
        change(f);
        return f;
    };
    // A failed release is matched by checksum, not by version alone: with these facts release() is
    // held back, while 2.0.0 from the archive "ef56" is staged.
    const PolicyFacts failed = with([](PolicyFacts& f) { f.failedReleases = {{"ab12", "2.0.0"}}; });
    // One hour old and so within the back-off. It stops the updater but not the forced road, as
    // the row for PolicyAsker::start near the end of the table shows.
    const PolicyFacts refusedLately =
        with([&](PolicyFacts& f) { f.refusedArchives = {{secondsAt(now - 1h), "AB12", kUrl}}; });
    // Exactly as old as the back-off is long, and the row expects staging: the refusal has to stop
    // counting at that very moment, not one second later.
    const PolicyFacts refusedLongAgo =
        with([&](PolicyFacts& f) { f.refusedArchives = {{secondsAt(now - kRefusalBackOff), kSum, kUrl}}; });
    // Same version and, letter case aside, same checksum as release(), so there is nothing left to
    // stage.
    const PolicyFacts staged = with([](PolicyFacts& f) { f.pending = KnownRelease{"2.0.0", "AB12"}; });
    // The version alone does not make a staged copy the same release; with another checksum the
    // published archive is staged in its place.
    const PolicyFacts stagedOther = with([](PolicyFacts& f) { f.pending = KnownRelease{"2.0.0", "cd34"}; });
    // An empty checksum must not match as a wildcard. The staged copy cannot be shown to be the
    // published archive, so it is staged again.
    const PolicyFacts stagedUnknown = with([](PolicyFacts& f) { f.pending = KnownRelease{"2.0.0", ""}; });
    // Older than both the manifest's 2.0.0 and the minimum "3" of the row that uses it. That
    // minimum lies above what the manifest can deliver, so forcing would not satisfy it and the
    // row expects `nothingForced`.
    const PolicyFacts onOld = with([](PolicyFacts& f) { f.installed = "0.9.0"; });
    // Serial 11 seen, of the manifest `seenDigest` names.
    const manifest seen11 = release(R"(,"serial":11)");
    // The digest tells a manifest read twice from a different one under a reused serial: serial 11
    // with this digest passes, serial 11 with any other bytes is stale.
    const PolicyFacts seen = with([&](PolicyFacts& f) { f.seen = SeenSerial{11, seen11.digest}; });
    // Used for both sides of a halt: serial 12 with `halted` removes the staged 2.0.0, while
    // serial 10 without it is a replay and must leave the staged copy as it is.
    const PolicyFacts stagedSeen = with([&](PolicyFacts& f) {
        f.seen = SeenSerial{11, seen11.digest};
        f.pending = KnownRelease{"2.0.0", "AB12"};
    });
    // A halt concerns the version its manifest names. With 1.5.0 staged, halting 2.0.0 answers
    // `none` and not `unstage`.
    const PolicyFacts stagedOlder = with([](PolicyFacts& f) { f.pending = KnownRelease{"1.5.0", "cd34"}; });
    // The staged 3.0.0 is above what the manifest now offers. That counts as a withdrawal only
    // when the manifest has a serial: with serial 12 the copy goes, without one it stays, since
    // the manifest might just be an old one.
    const PolicyFacts stagedLater = with([](PolicyFacts& f) { f.pending = KnownRelease{"3.0.0", "cd34"}; });
    // Adds a failure of 2.0.0, the release withdrawn to. The staged 3.0.0 must go even though
    // nothing can take its place, so the withdrawal has to be decided before the failure is looked
    // at.
    const PolicyFacts stagedLaterFailed = with([](PolicyFacts& f) {
        f.pending = KnownRelease{"3.0.0", "cd34"};
        f.failedReleases = {{"ab12", "2.0.0"}};
    });
    // A draw lets a release through once the ramp's share has reached it. At 25 of 100 hours the
    // share is 0.25, so 0.2 stages and 0.5 waits. The inner lambda captures by value what it needs
    // from the call.
    const auto drawn = [&](double value) { return with([=](PolicyFacts& f) { f.draw = RolloutDraw{"2.0.0", value}; }); };
    // The draw belongs to one version. A draw of 0.0 would pass the quarter-way ramp if it
    // counted, so the row with "1.9.0" can only wait because the version differs.
    const auto drawnFor = [&](const char* version, double value) {
        return with([=](PolicyFacts& f) { f.draw = RolloutDraw{version, value}; });
    };
    // The formatter is given whole seconds, so the clock's finer time point is floored first.
    const auto time = [](std::chrono::system_clock::time_point t) {
        return schema::formatUtcTime(std::chrono::floor<std::chrono::seconds>(t));
    };
    // Expired 49 hours ago: past the 48 hours allowed for clocks that are off.
    const std::string expired = R"(,"expires":")" + time(now - 49h) + "\"";
    // One hour inside the 48 allowed, as `expired` is one hour outside, so the two rows hold the
    // limit from both sides.
    const std::string expiredWithinGrace = R"(,"expires":")" + time(now - 47h) + "\"";
    // A ramp over 100 hours that began 25 hours ago: a quarter may stage now.
    const std::string ramp = R"(,"rollout":{"start":")" + time(now - 25h) + R"(","hours":100})";
    // One hour past the end, where even a draw of 0.999 must pass.
    const std::string rampOver = R"(,"rollout":{"start":")" + time(now - 101h) + R"(","hours":100})";
    // Paired with a draw of 0.0, the lowest there is: before the start the share is nothing, and a
    // comparison that let a draw equal to the share through would stage too early.
    const std::string rampAhead = R"(,"rollout":{"start":")" + time(now + 1h) + R"(","hours":100})";
    // Lies between the installed 1.0.0 and the offered 2.0.0, which is what forcing takes: the
    // installed copy is below it and the release meets it.
    const std::string forcing = R"(,"min_version":"1.5")";

    using A = UpdateAction;
    using R = UpdateReason;
    const struct {
        const char* what;
        // The same manifest can get different answers by asker: an expired one is `refuse` for the
        // updater but `none` for the start, which then goes on with the installed copy.
        PolicyAsker asker;
        manifest m;
        PolicyFacts facts;
        // Both halves are compared, because `none` alone would not tell a halt from a replay, a
        // failed release or a waiting ramp.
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

        {"a lower serial than seen is a replay", PolicyAsker::updater, release(R"(,"serial":10)"), seen,
         {A::none, R::staleSerial}},
        {"the serial seen with other bytes", PolicyAsker::updater, release(R"(,"serial":11,"update_type":"x")"), seen,
         {A::none, R::staleSerial}},
        {"no serial once one was seen", PolicyAsker::updater, release(), seen, {A::none, R::staleSerial}},
        {"the very manifest seen", PolicyAsker::updater, seen11, seen, {A::stage, R::newerRelease}},
        {"a higher serial", PolicyAsker::updater, release(R"(,"serial":12)"), seen, {A::stage, R::newerRelease}},
        {"a serial with none seen", PolicyAsker::updater, release(R"(,"serial":3)"), plain,
         {A::stage, R::newerRelease}},
        {"expired", PolicyAsker::updater, release(expired), plain, {A::refuse, R::expired}},
        {"expired within the clocks' grace", PolicyAsker::updater, release(expiredWithinGrace), plain,
         {A::stage, R::newerRelease}},
        {"halted", PolicyAsker::updater, release(R"(,"halted":true)"), plain, {A::none, R::halted}},
        {"halted with its release staged: the staged copy goes", PolicyAsker::updater,
         release(R"(,"halted":true,"serial":12)"), stagedSeen, {A::unstage, R::halted}},
        {"halted, another release staged", PolicyAsker::updater, release(R"(,"halted":true)"), stagedOlder,
         {A::none, R::halted}},
        {"a replay after a halt does not undo it", PolicyAsker::updater, release(R"(,"serial":10)"), stagedSeen,
         {A::none, R::staleSerial}},
        {"a staged release the publisher withdrew since: the staged copy goes", PolicyAsker::updater,
         release(R"(,"serial":12)", "1.0.0"), stagedLater, {A::unstage, R::withdrawn}},
        {"withdrawn to a release that cannot be staged now: the staged copy goes all the same",
         PolicyAsker::updater, release(R"(,"serial":12)"), stagedLaterFailed, {A::unstage, R::withdrawn}},
        {"without a serial, a staged later release stays, as ever", PolicyAsker::updater, release("", "1.0.0"),
         stagedLater, {A::none, R::notNewer}},
        {"not halted", PolicyAsker::updater, release(R"(,"halted":false)"), plain, {A::stage, R::newerRelease}},
        {"a ramp whose share has not reached the draw", PolicyAsker::updater, release(ramp), drawn(0.5),
         {A::none, R::rolloutWaits}},
        {"a ramp whose share has reached the draw", PolicyAsker::updater, release(ramp), drawn(0.2),
         {A::stage, R::newerRelease}},
        {"a ramp not begun", PolicyAsker::updater, release(rampAhead), drawn(0.0), {A::none, R::rolloutWaits}},
        {"a ramp that is over", PolicyAsker::updater, release(rampOver), drawn(0.999), {A::stage, R::newerRelease}},
        {"a draw for another version counts for nothing", PolicyAsker::updater, release(ramp),
         drawnFor("1.9.0", 0.0), {A::none, R::rolloutWaits}},
        {"a ramp never holds back a release that forces the installed copy", PolicyAsker::updater,
         release(ramp + forcing), drawn(0.5), {A::stage, R::newerRelease}},

        {"the start leaves a replay alone", PolicyAsker::start, release(forcing + R"(,"serial":10)"), seen,
         {A::none, R::staleSerial}},
        {"an expired manifest forces nothing", PolicyAsker::start, release(forcing + expired), plain,
         {A::none, R::expired}},
        {"a halted release is not forced", PolicyAsker::start, release(forcing + R"(,"halted":true)"), plain,
         {A::none, R::halted}},
        {"a ramp never holds back the forced road", PolicyAsker::start, release(forcing + rampAhead), drawn(0.9),
         {A::force, R::belowMinimum}},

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
    // EXPECT and not ASSERT, so one wrong row does not hide the others; `what` is printed to tell
    // which row failed.
    for (const auto& row : rows) {
        const UpdateDecision got = decideUpdate(row.asker, row.m, row.facts);
        EXPECT_EQ(got.action, row.want.action) << row.what;
        EXPECT_EQ(got.reason, row.want.reason) << row.what;
    }
}

// What an installation road refuses to install from: a manifest it could not
// record, a replay, an expired one. A halt or a ramp holds back no
// installation: the manifest names nothing else.
TEST(UpdatePolicyTest, AnInstallationRefusesWhatItCannotInstallFrom) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    PolicyFacts facts;
    facts.now = now;
    // Once serial 11 is seen, a manifest without a serial is itself stale. That is why the
    // manifests below carry 12 unless staleness is the point: otherwise `staleSerial` could be the
    // answer in place of the reason under test.
    facts.seen = SeenSerial{11, "x"};
    const std::string expired =
        R"(,"serial":12,"expires":")" + schema::formatUtcTime(std::chrono::floor<std::chrono::seconds>(now - 49h)) + "\"";
    EXPECT_EQ(unusableManifest(release(expired), facts), UpdateReason::expired);
    EXPECT_EQ(unusableManifest(release(R"(,"serial":10)"), facts), UpdateReason::staleSerial);
    // std::nullopt means that nothing stands against installing. The same halted manifest would be
    // turned down by decideUpdate.
    EXPECT_EQ(unusableManifest(release(R"(,"serial":12,"halted":true)"), facts), std::nullopt);
    // The start in 2100 is far ahead of `now`, so no share of the ramp has begun and an updater
    // would have to wait.
    EXPECT_EQ(unusableManifest(release(R"(,"serial":12,"rollout":{"start":"2100-01-01T00:00:00Z","hours":1})"), facts),
              std::nullopt);
    EXPECT_EQ(unusableManifest(decoded(R"({"version":"2","serial":12})"), facts), UpdateReason::noArchive);
}

// Each reason has a name and words of its own, and the name leads back to
// it. What an installation road shows for a reason is about that reason: the
// missing archive is named for the missing archive only, and a reason that
// makes no manifest unusable shows its own words, never another's.
TEST(UpdatePolicyTest, EachReasonIsSaidInWordsOfItsOwn) {
    // One manifest and one set of facts serve for every reason, so a difference between two
    // messages can only come from the reason.
    PolicyFacts facts;
    facts.seen = SeenSerial{11, "x"};
    const manifest m = release(R"(,"serial":10,"expires":"2020-01-01T00:00:00Z")");
    // These sets keep views, not copies, from one turn of the loop to the next, so the text behind
    // reasonWords has to outlive the call. The error messages are built anew each turn and are
    // therefore kept as strings.
    std::set<std::string_view> names, words;
    std::set<std::string> shown;
    // Only reasons listed in kUpdateReasons are checked; one left out of that list would go
    // untested here.
    for (const UpdateReason reason : kUpdateReasons) {
        const ReasonWords said = reasonWords(reason);
        SCOPED_TRACE(std::string(said.name));
        EXPECT_FALSE(said.name.empty());
        EXPECT_FALSE(said.words.empty());
        // insert() reports false when the value is there already, which is how a name shared by
        // two reasons shows up.
        EXPECT_TRUE(names.insert(said.name).second) << "another reason's name";
        EXPECT_TRUE(words.insert(said.words).second) << "another reason's words";
        EXPECT_EQ(reasonNamed(said.name), reason);

        const std::string error = unusableManifestError(reason, m, facts).message();
        EXPECT_TRUE(shown.insert(error).second) << "shown for another reason too: " << error;
        // Compares two truths, so it fails both when the missing archive is not named for
        // `noArchive` and when it is named for some other reason.
        EXPECT_EQ(error.find("download_url/checksum") != std::string::npos, reason == UpdateReason::noArchive)
            << error;
    }
    // The exact text is fixed here, platform tag included; rewording the message means changing
    // this line too.
    EXPECT_EQ(unusableManifestError(UpdateReason::noArchive, m, facts).message(),
              "mac için download_url/checksum yok");
    EXPECT_EQ(unusableManifestError(UpdateReason::halted, m, facts).message(),
              reasonWords(UpdateReason::halted).words);
    // A name that belongs to no reason gives an empty result, not a default reason.
    EXPECT_FALSE(reasonNamed("lock_busy"));
}

// The higher serial is the fresher, whatever the versions: so a publisher
// withdraws a release, forced or not. Without a serial on either side, the
// higher version; a manifest without one is older than one with.
TEST(UpdatePolicyTest, TheFresherManifestIsTheHigherSerial) {
    const manifest keptForcing = release(R"(,"serial":10,"min_version":"3.0.0")", "3.0.0");
    const manifest withdrawn = release(R"(,"serial":11)", "2.0.1");
    // Asked in both orders, because when the serials differ the argument's place must not matter:
    // 11 beats 10 although 2.0.1 is below 3.0.0.
    EXPECT_EQ(fresherManifest(withdrawn, keptForcing)->version, "2.0.1");
    EXPECT_EQ(fresherManifest(keptForcing, withdrawn)->version, "2.0.1");
    // 9.0 is the higher version by far, yet it loses to 2.0.1 because only the latter has a
    // serial.
    const manifest unnumbered = release("", "9.0");
    EXPECT_EQ(fresherManifest(unnumbered, withdrawn)->version, "2.0.1");
    EXPECT_EQ(fresherManifest(withdrawn, unnumbered)->version, "2.0.1");
}

TEST(UpdatePolicyTest, TheFresherManifestIsTheHigherVersionTheFetchedOnATie) {
    // `tie` has the version of `newer`; its minimum is there only to show which of the two came
    // back.
    const manifest older = release("", "1.5"), newer = release("", "2.0.0"), tie = release(R"(,"min_version":"2")");
    EXPECT_EQ(fresherManifest(older, newer)->version, "2.0.0");
    EXPECT_EQ(fresherManifest(newer, older)->version, "2.0.0");
    // The first argument is the fetched manifest, so on equal versions the order of the arguments
    // does matter.
    EXPECT_EQ(fresherManifest(tie, newer)->minVersion, "2") << "fetched wins a tie";
    // With one side absent the other is returned as it is; with both absent the result is empty.
    EXPECT_EQ(fresherManifest(std::nullopt, older)->version, "1.5");
    EXPECT_EQ(fresherManifest(older, std::nullopt)->version, "1.5");
    EXPECT_FALSE(fresherManifest(std::nullopt, std::nullopt));
}

class PolicyFactsTest : public test::SandboxTest {};

// The staged release counts only with a complete pending copy behind its
// ready file; the records are read as the roads left them.
TEST_F(PolicyFactsTest, AreReadFromTheStore) {
    // Taken once and used for writing and reading, so the refusal has no age and cannot have
    // lapsed in between.
    const auto now = std::chrono::system_clock::now();
    {
        // The functions that write records take the held lock as an argument. The block ends its
        // life before the facts are read.
        const auto held = lock();
        rememberRefusedArchive(held, store(), kUrl, kSum, now);
    }
    // One record per line: checksum, a space, the version.
    test::writeText(store().failedReleases, std::string(kSum) + " 1.5\n");
    // Written before any pending copy exists, to catch a reader that trusts the ready file alone.
    test::writeText(store().pendingReady, "2.0.0\n");

    PolicyFacts facts = readPolicyFacts(PolicyAsker::updater, store(), "1.0.0", now);
    EXPECT_EQ(facts.installed, "1.0.0");
    EXPECT_FALSE(facts.pending) << "a ready file without its stamped copy";
    // ASSERT, since the next line indexes the first element and must not run on an empty list.
    ASSERT_EQ(facts.failedReleases.size(), 1u);
    EXPECT_EQ(facts.failedReleases[0].version, "1.5");
    ASSERT_EQ(facts.refusedArchives.size(), 1u);
    EXPECT_EQ(facts.refusedArchives[0].url, kUrl);

    test::writeTree(store().pendingDir, test::payloadTree("staged"));
    {
        const auto held = lock();
        // The stamp repeats the ready file's 2.0.0 and adds the checksum, which the ready file
        // does not hold.
        ASSERT_TRUE(stampPayload(held, store().pendingDir, "2.0.0", kSum));
    }
    // The facts are a snapshot, so the copy stamped since then shows only after a second reading.
    facts = readPolicyFacts(PolicyAsker::updater, store(), "1.0.0", now);
    ASSERT_TRUE(facts.pending);
    EXPECT_EQ(facts.pending->version, "2.0.0");
    EXPECT_EQ(facts.pending->checksum, kSum);
    // This archive was also recorded as refused above, under the same URL and checksum. The answer
    // is still `alreadyStaged`, so the staged copy is considered before the refusal.
    EXPECT_EQ(decideUpdate(PolicyAsker::updater, release(), facts).reason, UpdateReason::alreadyStaged);
}

}  // namespace
}  // namespace tarvo
