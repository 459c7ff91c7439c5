// The staged swap and the staged release it swaps in, against real
// directories: what every reader takes for staged, the swap itself, and its
// interruptions.
#include "swap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "datadir.h"
#include "staged_release.h"
#include "trial.h"
#include "update_policy.h"
#include "platform/lock.h"
#include "payload_fixture.h"
#include "test_support.h"

namespace tarvo {

void PrintTo(const KnownRelease& release, std::ostream* os) {
    *os << "{\"" << release.version << "\", \"" << release.checksum << "\"}";
}

namespace {

using test::exists;
using test::payloadTree;
using test::readText;
using test::readTree;
using test::writeText;
using test::writeTree;

class SwapTest : public test::StoreSandboxTest {};

TEST_F(SwapTest, SwapInstallsWhateverIsPendingAndRecordsItsTrimmedVersion) {
    struct Case {
        const char* readyText;
        const char* installedVersion;
        const char* wantMarker;
    } cases[] = {
        {"2.0.0", "1.0.0", "2.0.0"},
        {" \t2.0.0\n  \n", "1.0.0", "2.0.0"},
        {"", "1.0.0", ""},             // empty ready file: swapped, marker empty
        {"v0.9.0", "1.0.0", "v0.9.0"},  // older: swapped all the same
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("ready file \"") + c.readyText + "\"");
        std::filesystem::remove_all(data());
        installed("old", c.installedVersion);
        staged("new", c.readyText);

        applyPendingUpdate(store());

        EXPECT_EQ(readTree(app()), payloadTree("new"));
        EXPECT_EQ(readText(marker()), c.wantMarker);
        EXPECT_FALSE(exists(ready()));
        EXPECT_FALSE(exists(pending()));
        EXPECT_FALSE(exists(old()));
    }
}

TEST_F(SwapTest, InterruptedSwapIsCompletedByTheNextOne) {
    // A swap that ended after moving the payload aside: no payload directory,
    // the previous payload in the old directory, the update still pending.
    writeTree(old(), payloadTree("previous"));
    writeText(marker(), "1.0.0");
    staged("new", "2.0.0");

    applyPendingUpdate(store());

    EXPECT_EQ(readTree(app()), payloadTree("new"));
    EXPECT_FALSE(exists(old()));
    EXPECT_EQ(readText(marker()), "2.0.0");
    EXPECT_FALSE(exists(ready()));
}

TEST_F(SwapTest, SwapWaitsWhileTheLockIsHeldElsewhere) {
    installed("current", "1.0.0");
    staged("new", "2.0.0");
    std::filesystem::create_directories(data());
    {
        auto updater = tryLock(store().lockFile);
        ASSERT_TRUE(updater);
        applyPendingUpdate(store());
        EXPECT_EQ(readTree(app()), payloadTree("current"));
        EXPECT_EQ(readText(marker()), "1.0.0");
        EXPECT_TRUE(exists(ready()));
    }
    applyPendingUpdate(store());  // a later start
    EXPECT_EQ(readTree(app()), payloadTree("new"));
    EXPECT_TRUE(tryLock(store().lockFile)) << "the swap released the lock";
}

TEST_F(SwapTest, UnremovableOldDirectoryPostponesTheSwap) {
    // A copy on trial: the swap does not keep it, so it goes aside into the
    // old directory.
    installed("current", "1.5.0");
    writeText(payloadStamp(app()), "1.5.0");
    writeTree(store().previousDir, payloadTree("proven"));
    writeText(payloadStamp(store().previousDir), "1.0.0");
    staged("new", "2.0.0");
    test::Unremovable leftover(old());
    TARVO_REQUIRE_UNREMOVABLE(leftover);

    applyPendingUpdate(store());

    EXPECT_EQ(readTree(app()), payloadTree("current"));
    EXPECT_EQ(readTree(pending()), payloadTree("new"));
    EXPECT_EQ(readText(ready()), "2.0.0");
    EXPECT_EQ(readText(marker()), "1.5.0");
}

// The copy a swap replaces is kept for the update's trial when it is complete
// (stamped) and nothing is kept yet; a copy on trial is not worth keeping. A
// copy that an earlier launcher installed carries no stamp: the marker names
// it, and it is stamped from the marker before it is moved aside.
TEST_F(SwapTest, SwapKeepsOnlyACompleteCopyThatProvedItself) {
    struct Case {
        const char* name;
        const char* installedStamp;  // nullptr: installed by an earlier launcher
        const char* marker;          // the installed-version marker
        const char* alreadyKept;     // the tag of a previous copy already kept, or nullptr
        const char* keptAfter;       // the tag of the previous copy afterwards, or nullptr
        const char* keptStamp;       // and its stamp
    } cases[] = {
        {"a complete copy", "1.0.0", "1.0.0", nullptr, "current", "1.0.0"},
        {"a copy without a stamp, named by the marker", nullptr, "1.0.0", nullptr, "current", "1.0.0"},
        {"a copy without a stamp or a marker", nullptr, "", nullptr, nullptr, nullptr},
        {"a copy on trial", "1.5.0", "1.5.0", "proven", "proven", "1.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        installed("current", c.marker);
        if (c.installedStamp) writeText(payloadStamp(app()), c.installedStamp);
        if (c.alreadyKept) {
            writeTree(store().previousDir, payloadTree(c.alreadyKept));
            writeText(payloadStamp(store().previousDir), "1.0.0");
        }
        staged("new", "2.0.0");

        applyPendingUpdate(store());

        EXPECT_EQ(readTree(app()), payloadTree("new"));
        EXPECT_EQ(readText(marker()), "2.0.0");
        if (c.keptAfter) {
            EXPECT_EQ(readTree(store().previousDir), payloadTree(c.keptAfter));
            EXPECT_EQ(readText(payloadStamp(store().previousDir)), c.keptStamp);
            EXPECT_TRUE(onTrial(store()));
        } else {
            EXPECT_FALSE(exists(store().previousDir));
        }
        EXPECT_FALSE(exists(old()));
    }
}

// What is staged, as the updater's policy, the forced road, the status tool
// and the swap all read it (stagedRelease): a ready file whose version the
// pending directory's stamp names, with the checksum beside it. Every reader
// takes the same thing for staged, and the swap installs only that, so a
// pending directory never goes in under another version's name. An earlier
// launcher stamped nothing: its staging is stamped from its ready file by the
// start's recovery, and swapped in then.
TEST_F(SwapTest, EveryReaderTakesTheSameReleaseForStaged) {
    struct Case {
        const char* name;
        const char* readyText;  // nullptr: no ready file
        bool pendingDir;
        const char* stamp;     // of the pending directory; nullptr: none
        const char* checksum;  // beside the stamp; nullptr: none
        std::optional<KnownRelease> staged;  // before the start
        bool swapped;
        const char* markerAfter;
    } cases[] = {
        {"staged as the updater stages", "2.0.0", true, "2.0.0", "AB12", KnownRelease{"2.0.0", "AB12"}, true, "2.0.0"},
        {"its version with white space", " 2.0.0\n", true, "2.0.0", nullptr, KnownRelease{"2.0.0", ""}, true,
         "2.0.0"},
        {"stamped with another version", "2.0.0", true, "3.0.0", "AB12", std::nullopt, false, "1.0.0"},
        {"an earlier launcher's, unstamped", "2.0.0", true, nullptr, nullptr, std::nullopt, true, "2.0.0"},
        {"a ready file alone", "2.0.0", false, nullptr, nullptr, std::nullopt, false, "1.0.0"},
        {"a pending directory alone", nullptr, true, "2.0.0", "AB12", std::nullopt, false, "1.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        installed("current", "1.0.0");
        writeText(payloadStamp(app()), "1.0.0");
        if (c.pendingDir) writeTree(pending(), payloadTree("new"));
        if (c.stamp) writeText(payloadStamp(pending()), c.stamp);
        if (c.checksum) writeText(payloadChecksum(pending()), c.checksum);
        if (c.readyText) writeText(ready(), c.readyText);

        const auto staged = stagedRelease(store());
        EXPECT_EQ(staged, c.staged);
        const PolicyFacts facts =
            readPolicyFacts(PolicyAsker::updater, store(), "1.0.0", std::chrono::system_clock::now());
        EXPECT_EQ(facts.pending, c.staged);

        applyPendingUpdate(store());

        EXPECT_EQ(readTree(app()), payloadTree(c.swapped ? "new" : "current"));
        EXPECT_EQ(readText(marker()), c.markerAfter);
        if (c.swapped) {
            EXPECT_FALSE(exists(ready()));
            EXPECT_FALSE(exists(pending()));
            EXPECT_EQ(stampedVersion(app()), c.markerAfter) << "the stamp moved in with it";
        }
    }
}

// The ready file goes first, and while it stays the pending directory it
// names is left whole: a ready file never names a directory that has changed
// under it.
TEST_F(SwapTest, TheStagedReleaseStaysWholeWhileItsReadyFileCannotGo) {
    writeTree(pending(), payloadTree("new"));
    writeText(payloadStamp(pending()), "2.0.0");
    test::UnremovableFile stays(ready(), "2.0.0");
    TARVO_REQUIRE_UNREMOVABLE(stays);

    auto discarded = discardStaged(lock(), store());

    EXPECT_FALSE(discarded);
    EXPECT_EQ(stagedRelease(store()), (KnownRelease{"2.0.0", ""}));
    EXPECT_EQ(readText(payloadStamp(pending())), "2.0.0");
}

}  // namespace
}  // namespace tarvo
