// Recovery at start on real directories: every state that one interruption of
// an installation, an update or a swap leaves, and what the next start makes
// of it before it reads the installed version.
#include "recovery.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>
#include <optional>
#include <string>
#include <thread>

#include "swap.h"
#include "datadir.h"
#include "payload_fixture.h"
#include "test_support.h"
#include "trial.h"
#include "posix/unique_fd.h"

namespace tarvo {
namespace {

using test::exists;
using test::payloadTree;
using test::readText;
using test::readTree;
using test::writeText;
using test::writeTree;

// A payload directory as the store leaves it: the tree and, once complete, its stamp.
void putPayload(const std::string& dir, const std::string& tag, const char* stamp) {
    writeTree(dir, payloadTree(tag));
    if (stamp) writeText(payloadStamp(dir), stamp);
}

class RecoveryTest : public test::SandboxTest {
public:  // the table's cases lay out their states through these
    std::string app() const { return data() + "/app"; }
    std::string side() const { return app() + ".new"; }
    std::string old() const { return app() + ".old"; }
    std::string pending() const { return app() + ".pending"; }
    std::string ready() const { return app() + ".pending.ready"; }
    std::string previous() const { return app() + ".previous"; }
    std::string marker() const { return data() + "/.installed_version"; }
    std::string markerText() const { return exists(marker()) ? readText(marker()) : "(none)"; }
    std::string appTag() const {
        if (!exists(app())) return "(none)";
        for (const auto& [rel, content] : readTree(app()))
            if (rel != ".payload_version" && rel != "tarvo.app/AppRun") return content;
        return "(empty)";
    }
};

// What each state that a kill can leave becomes at the next start. `payload`
// is the tag of the copy in the payload directory afterwards, `marker` the
// installed-version marker; nothing but the payload directory, its marker
// and an untouched complete pending update may remain.
TEST_F(RecoveryTest, EveryInterruptedStateEndsWithACompletePayloadItsMarkerNames) {
    struct Case {
        const char* name;
        std::function<void(RecoveryTest&)> leave;
        const char* payload;
        const char* marker;
    } cases[] = {
        {"swap cut after its second rename, before the marker",
         [](RecoveryTest& t) {
             putPayload(t.app(), "new", "2.0.0");
             putPayload(t.old(), "old", "1.0.0");
             writeText(t.ready(), "2.0.0");
             writeText(t.marker(), "1.0.0");
         },
         "new", "2.0.0"},
        {"swap cut after its clean-up, before the marker",
         [](RecoveryTest& t) {
             putPayload(t.app(), "new", "2.0.0");
             writeText(t.ready(), "2.0.0");
             writeText(t.marker(), "1.0.0");
         },
         "new", "2.0.0"},
        {"swap cut between its renames (the update is swapped in again)",
         [](RecoveryTest& t) {
             putPayload(t.old(), "old", "1.0.0");
             putPayload(t.pending(), "new", "2.0.0");
             writeText(t.ready(), "2.0.0");
             writeText(t.marker(), "1.0.0");
         },
         "new", "2.0.0"},
        {"reinstallation cut between its renames",
         [](RecoveryTest& t) {
             putPayload(t.old(), "old", "1.0.0");
             putPayload(t.side(), "new", "2.0.0");
             writeText(t.marker(), "1.0.0");
         },
         "old", "1.0.0"},
        {"reinstallation cut after its second rename, before the marker",
         [](RecoveryTest& t) {
             putPayload(t.app(), "new", "2.0.0");
             putPayload(t.old(), "old", "1.0.0");
             writeText(t.marker(), "1.0.0");
         },
         "new", "2.0.0"},
        {"first installation cut before its rename",
         [](RecoveryTest& t) { putPayload(t.side(), "new", "1.0.0"); }, "new", "1.0.0"},
        {"first installation cut before its marker",
         [](RecoveryTest& t) { putPayload(t.app(), "new", "1.0.0"); }, "new", "1.0.0"},
        {"first installation cut while unpacking",
         [](RecoveryTest& t) { putPayload(t.side(), "half", nullptr); }, "(none)", "(none)"},
        {"reinstallation cut while unpacking",
         [](RecoveryTest& t) {
             putPayload(t.app(), "old", "1.0.0");
             writeText(t.marker(), "1.0.0");
             putPayload(t.side(), "half", nullptr);
         },
         "old", "1.0.0"},
        {"staging cut while unpacking",
         [](RecoveryTest& t) {
             putPayload(t.app(), "old", "1.0.0");
             writeText(t.marker(), "1.0.0");
             putPayload(t.pending(), "half", nullptr);
         },
         "old", "1.0.0"},
        {"swap by an earlier launcher cut before the marker (no stamps)",
         [](RecoveryTest& t) {
             putPayload(t.app(), "new", nullptr);
             writeText(t.ready(), "2.0.0");
             writeText(t.marker(), "1.0.0");
         },
         "new", "2.0.0"},
        {"a copy installed by an earlier launcher (no stamp)",
         [](RecoveryTest& t) {
             putPayload(t.app(), "current", nullptr);
             writeText(t.marker(), "1.0.0");
         },
         "current", "1.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        std::filesystem::create_directories(data());
        c.leave(*this);

        applyPendingUpdate(store());

        EXPECT_EQ(appTag(), c.payload);
        EXPECT_EQ(markerText(), c.marker);
        // The payload directory vouches for what the marker names, so that a
        // swap can keep it to go back to.
        if (exists(app())) {
            EXPECT_EQ(exists(payloadStamp(app())) ? readText(payloadStamp(app())) : "(none)", c.marker);
        }
        for (const auto& leftover : {side(), old(), pending(), ready()})
            EXPECT_FALSE(exists(leftover)) << leftover;
    }
}

TEST_F(RecoveryTest, ARemovalCutShortNeverLeavesAStampedPartialCopy) {
    // A removal that fails half-way leaves part of the tree, but never the
    // stamp: with nothing installed, what is left is not moved in.
    putPayload(side(), "half", "1.0.0");
    test::Unremovable stuck(side() + "/tarvo.app/stuck");
    TARVO_REQUIRE_UNREMOVABLE(stuck);
    EXPECT_FALSE(discardPayloadDir(lock(), side()));
    EXPECT_TRUE(exists(side()));
    EXPECT_FALSE(exists(payloadStamp(side())));

    applyPendingUpdate(store());
    EXPECT_FALSE(exists(app()));
}

// A new copy on trial (2.0.0, "new") with the copy it replaced kept (1.0.0,
// "old"): what the next start makes of each state a trial, its end or its
// roll-back can leave. `payload` and `marker` as above; `kept` whether the
// previous copy still stands; `failed` whether 2.0.0 is remembered as failed.
TEST_F(RecoveryTest, EveryTrialStateEndsProvenRolledBackOrStillOnTrial) {
    static constexpr const char* kSum = "ab54d286e9b5a0d1f1b5a6b3ba0ec0ea6c0b5e7e5e0c3f5b84a95a5ddba5b8c1";
    auto onTrial = [](RecoveryTest& t) {
        putPayload(t.app(), "new", "2.0.0");
        writeText(payloadChecksum(t.app()), kSum);
        putPayload(t.previous(), "old", "1.0.0");
        writeText(t.marker(), "2.0.0");
    };
    struct Case {
        const char* name;
        std::function<void(RecoveryTest&)> leave;
        const char* payload;
        const char* marker;
        bool kept;
        bool failed;
    } cases[] = {
        {"opened, never reported ready, nothing runs from it",
         [&](RecoveryTest& t) {
             onTrial(t);
             writeText(store().trialRecord, "2.0.0");
         },
         "old", "1.0.0", false, true},
        {"opened, reported ready after the wait had ended",
         [&](RecoveryTest& t) {
             onTrial(t);
             writeText(store().trialRecord, "2.0.0");
             writeText(store().readyMarker, "");
         },
         "new", "2.0.0", false, false},
        {"never opened since its swap", [&](RecoveryTest& t) { onTrial(t); }, "new", "2.0.0", true, false},
        {"a record of another copy's trial",
         [&](RecoveryTest& t) {
             onTrial(t);
             writeText(store().trialRecord, "1.5.0");
         },
         "new", "2.0.0", true, false},
        {"roll-back cut between its renames",
         [&](RecoveryTest& t) {
             onTrial(t);
             writeText(store().trialRecord, "2.0.0");
             std::filesystem::rename(t.app(), t.old());
         },
         "old", "1.0.0", false, true},
        {"roll-back cut before its marker",
         [&](RecoveryTest& t) {
             onTrial(t);
             writeText(store().trialRecord, "2.0.0");
             writeText(store().failedReleases, std::string(kSum) + " 2.0.0\n");
             std::filesystem::rename(t.app(), t.old());
             std::filesystem::rename(t.previous(), t.app());
         },
         "old", "1.0.0", false, true},
        {"swap keeping its previous copy cut between its renames (swapped in again)",
         [&](RecoveryTest& t) {
             putPayload(t.previous(), "old", "1.0.0");
             putPayload(t.pending(), "new", "2.0.0");
             writeText(t.ready(), "2.0.0");
             writeText(t.marker(), "1.0.0");
         },
         "new", "2.0.0", true, false},
        {"the end of a trial cut while removing the previous copy",
         [&](RecoveryTest& t) {
             onTrial(t);
             writeText(store().trialRecord, "2.0.0");
             std::filesystem::remove(payloadStamp(t.previous()));
         },
         "new", "2.0.0", false, false},
        {"a copy staged by an earlier launcher, without its checksum",
         [&](RecoveryTest& t) {
             onTrial(t);
             std::filesystem::remove(payloadChecksum(t.app()));
             writeText(store().trialRecord, "2.0.0");
         },
         "old", "1.0.0", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        std::filesystem::create_directories(data());
        c.leave(*this);

        applyPendingUpdate(store());

        EXPECT_EQ(appTag(), c.payload);
        EXPECT_EQ(markerText(), c.marker);
        EXPECT_EQ(exists(previous()), c.kept);
        if (!c.kept) {
            EXPECT_FALSE(exists(store().trialRecord)) << "a trial record outlived its trial";
        }
        EXPECT_EQ(isFailedRelease(store(), "2.0.0", kSum), c.failed);
        for (const auto& leftover : {side(), old(), pending(), ready()})
            EXPECT_FALSE(exists(leftover)) << leftover;
    }
}

// Temporary files of a killed writer go; those a live writer holds stay.
TEST_F(RecoveryTest, AbandonedTemporaryFilesAreSweptLiveOnesKept) {
    putPayload(app(), "current", "1.0.0");
    writeText(marker(), "1.0.0");
    const std::string deadMarker = data() + "/.installed_version.tmp-123";
    const std::string deadArchive = tmp() + "/tarvo-payload-1.zip";
    const std::string liveArchive = tmp() + "/tarvo-payload-2.zip";
    const std::string foreign = tmp() + "/unrelated.zip";
    for (const auto& f : {deadMarker, deadArchive, liveArchive, foreign}) writeText(f, "x");
    UniqueFd writer(::open(liveArchive.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

    applyPendingUpdate(store());

    EXPECT_FALSE(exists(deadMarker));
    EXPECT_FALSE(exists(deadArchive));
    EXPECT_TRUE(exists(liveArchive)) << "a download in progress was taken";
    EXPECT_TRUE(exists(foreign));
    EXPECT_EQ(markerText(), "1.0.0");
}

// A process that runs from the payload directory keeps it: the swap waits.
class RunningApp {
public:
    // Runs `argv` with the working directory `cwd`, until stop().
    RunningApp(const std::string& cwd, std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);  // stop() ends the script's children with it
            if (::chdir(cwd.c_str()) == 0) ::execv(args[0], args.data());
            ::_exit(127);
        }
        // Running once it no longer runs our own program file.
        const auto self = std::filesystem::read_symlink("/proc/self/exe");
        std::error_code ec;
        for (int i = 0; i < 500 && std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == self; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~RunningApp() { stop(); }
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

TEST_F(RecoveryTest, SwapWaitsWhileTheApplicationRunsFromThePayloadDirectory) {
    const std::string appRun = app() + "/tarvo.app/AppRun";
    struct Case {
        const char* name;
        std::string cwd;
        std::vector<std::string> argv;
    } cases[] = {
        {"working directory inside it", app() + "/tarvo.app", {"/bin/sleep", "60"}},
        {"its AppRun script run by the shell", tmp(), {"/bin/sh", appRun}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        putPayload(app(), "old", "1.0.0");
        writeText(appRun, "#!/bin/sh\nsleep 60\n", 0755);
        writeText(marker(), "1.0.0");
        putPayload(pending(), "new", "2.0.0");
        writeText(ready(), "2.0.0");
        {
            RunningApp running(c.cwd, c.argv);
            applyPendingUpdate(store());
            EXPECT_EQ(appTag(), "old");
            EXPECT_EQ(markerText(), "1.0.0");
            EXPECT_TRUE(exists(ready()));
        }
        applyPendingUpdate(store());  // a start after the application has ended
        EXPECT_EQ(appTag(), "new");
        EXPECT_EQ(markerText(), "2.0.0");
    }
}

// A copy on trial that was opened and never reported ready is rolled back
// only once nothing runs from it.
TEST_F(RecoveryTest, ACopyOnTrialIsNeverRolledBackWhileItRuns) {
    putPayload(app(), "new", "2.0.0");
    const std::string appRun = app() + "/tarvo.app/AppRun";
    writeText(appRun, "#!/bin/sh\nsleep 60\n", 0755);
    putPayload(previous(), "old", "1.0.0");
    writeText(marker(), "2.0.0");
    writeText(store().trialRecord, "2.0.0");
    {
        RunningApp running(tmp(), {"/bin/sh", appRun});
        applyPendingUpdate(store());
        EXPECT_EQ(appTag(), "new");
        EXPECT_EQ(markerText(), "2.0.0");
        EXPECT_TRUE(exists(previous()));
    }
    applyPendingUpdate(store());
    EXPECT_EQ(appTag(), "old");
    EXPECT_EQ(markerText(), "1.0.0");
    EXPECT_FALSE(exists(previous()));
}

}  // namespace
}  // namespace tarvo
