// The payload store against real directories and the real archiver.
#include "payload.h"

#include <gtest/gtest.h>

#include <signal.h>

#include "archive_refusal.h"
#include "crafted_archive.h"
#include "datadir.h"
#include "platform/fs.h"
#include "payload_fixture.h"
#include "test_support.h"

namespace tarvo {
namespace {

using test::exists;
using test::payloadTree;
using test::readTree;
using test::Tree;

// Builds payload archives, installs or unpacks them with the real archiver, and compares the
// resulting directory tree with the expected one. An installation unpacks beside the current
// payload, moves the current one to the old name and then puts the new one in its place, so a
// failure at any step must leave the previous tree intact. The later tests need no installed
// payload: they run short shell scripts through the same process helpers that report the
// archiver's errors, and pin their error texts, time limits and cleanup.
class PayloadTest : public test::SandboxTest {
protected:
    std::string app() const { return data() + "/app"; }
    // The suffixes must match the store's own: new payloads are unpacked under ".new", and the one
    // in use is renamed to ".old".
    std::string side() const { return app() + ".new"; }
    std::string old() const { return app() + ".old"; }

    // A zip of the payload `tag` in this test's temporary directory.
    std::string zipOf(const std::string& tag) {
        // The tag names both the archive and the tree inside it, so a second call with the same
        // tag writes to the same path.
        const std::string zip = tmp() + "/" + tag + ".zip";
        test::makePayload(zip, payloadTree(tag));
        return zip;
    }
    // A failed ASSERT here leaves only this helper, not the test that called it; the caller runs
    // on and fails at its own checks.
    void install(const std::string& tag) { ASSERT_TRUE(installPayload(lock(), store(), zipOf(tag), tag)); }
};

TEST_F(PayloadTest, FirstInstallationPutsThePayloadInPlace) {
    const std::string zip = zipOf("v1");
    auto r = installPayload(lock(), store(), zip, "v1");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readTree(app()), payloadTree("v1"));
    EXPECT_FALSE(exists(side()));
    EXPECT_FALSE(exists(old()));
    EXPECT_TRUE(exists(zip)) << "the caller owns the archive";
}

TEST_F(PayloadTest, ReplacementLeavesNothingOfThePreviousPayload) {
    install("v1");
    auto r = installPayload(lock(), store(), zipOf("v2"), "v2");
    ASSERT_TRUE(r) << r.error().message();
    // Whole trees are compared, so a file left over from v1 would fail this as surely as one
    // missing from v2.
    EXPECT_EQ(readTree(app()), payloadTree("v2"));
    EXPECT_FALSE(exists(side()));
    EXPECT_FALSE(exists(old()));
}

TEST_F(PayloadTest, LeftoverSideDirectoryIsRemovedBeforeUnpacking) {
    // One stale file lies at the top and one inside tarvo.app: had the archive been unpacked over
    // the leftover, both would have been carried into app().
    test::writeTree(side(), {{"stale", "from an interrupted run"}, {"tarvo.app/stale", "x"}});
    install("v1");
    EXPECT_EQ(readTree(app()), payloadTree("v1"));
}

TEST_F(PayloadTest, UnremovableOldDirectoryKeepsThePayloadInPlace) {
    install("v1");
    // Placed after the first installation, so that app() exists and has to be moved to a name
    // already taken. A directory cannot be renamed onto one that is not empty, and that is the
    // step that fails.
    test::Unremovable leftover(old());
    TARVO_REQUIRE_UNREMOVABLE(leftover);

    auto r = installPayload(lock(), store(), zipOf("v2"), "v2");
    ASSERT_FALSE(r);
    // The reported error is the failed rename, not the failed removal before it. Only the prefix
    // is compared; the system's reason after the colon is left open.
    EXPECT_TRUE(r.error().message().starts_with("rename " + app() + " " + old() + ": "))
        << r.error().message();
    EXPECT_EQ(readTree(app()), payloadTree("v1"));
    EXPECT_EQ(readTree(side()), payloadTree("v2")) << "the side directory keeps the new payload";
}

TEST_F(PayloadTest, UnremovableOldDirectoryDoesNotStopAFirstInstallation) {
    test::Unremovable leftover(old());
    TARVO_REQUIRE_UNREMOVABLE(leftover);

    // With no app() yet there is nothing to move to the old name, so the occupied name is not in
    // the way.
    auto r = installPayload(lock(), store(), zipOf("v1"), "v1");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readTree(app()), payloadTree("v1"));
    EXPECT_EQ(readTree(old()), (Tree{{"keep", "keep"}})) << "nothing of the leftover is moved in";
}

TEST_F(PayloadTest, ArchiveTheArchiverCannotReadFailsAndKeepsThePreviousPayload) {
    install("v1");
    // Signed like a zip, but nothing after the signature is one.
    const std::string bogus = tmp() + "/bogus.zip";
    // These four bytes open a zip's first entry, so the file gets past the check that refuses the
    // empty file and the tar below, and the failure comes from the archiver itself.
    test::writeText(bogus, "PK\x03\x04 but then no zip archive\n");

    auto r = installPayload(lock(), store(), bogus, "v2");
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with("/usr/bin/bsdtar: exit status ")) << msg;
    // The archiver's own complaint stands in the parentheses.
    const auto open = msg.find(" (");
    ASSERT_NE(open, std::string::npos) << msg;
    EXPECT_TRUE(msg.ends_with(")")) << msg;
    // " (" takes two characters and ")" one, so empty parentheses would end the message at exactly
    // open + 3; anything longer holds at least one character of output.
    EXPECT_GT(msg.size(), open + 3) << "the archiver's message is missing: " << msg;
    EXPECT_EQ(readTree(app()), payloadTree("v1"));
    // The side directory was made before the archiver ran and stays after its failure; the next
    // installation clears it.
    EXPECT_TRUE(exists(side()));
    EXPECT_FALSE(exists(old()));
}

// Archives the archiver unpacks without complaint but that hold no payload the
// launcher could start: a publisher's slip, signed and with the right digest.
TEST_F(PayloadTest, ArchivesWithoutAStartablePayloadAreRefused) {
    // Installed once for all the rows: each refusal must leave this same v1 in place for the next.
    install("v1");
    auto file = [&](const std::string& name, const std::string& bytes) {
        const std::string path = tmp() + "/" + name;
        test::writeText(path, bytes);
        return path;
    };
    // A tar of a complete payload: the archiver would unpack it as readily as a zip.
    const std::string tar = tmp() + "/tar.zip";
    // The name ends in .zip though the content is ustar, so a check by file name alone would let
    // it through.
    test::makePayload(tar, payloadTree("v2"), {"--format", "ustar"});
    const std::string empty = file("empty.zip", "");

    // Both texts are compared in full, so a change of wording in the store has to be made here as
    // well.
    const std::string missing = "tarvo.app/AppRun yok";
    const std::string notRunnable = "tarvo.app/AppRun çalıştırılabilir bir dosya değil";
    const struct {
        const char* name;
        std::string archive;
        std::string why;
    } cases[] = {
        {"empty file", empty, empty + ": zip arşivi değil"},
        {"tar archive", tar, tar + ": zip arşivi değil"},
        {"zip without entries", file("none.zip", test::craftZip({})), missing},
        {"zip without tarvo.app/AppRun", file("no-apprun.zip", test::craftZip({{"tarvo.app/README", "x"}})), missing},
        {"zip whose tarvo.app is a file", file("file-app.zip", test::craftZip({{"tarvo.app", "x"}})), missing},
        {"zip whose AppRun is not executable",
         file("0644.zip", test::craftZip({{"tarvo.app/AppRun", "#!/bin/sh\n", test::kRegular | 0644}})), notRunnable},
        {"zip whose AppRun is a directory",
         file("dir.zip", test::craftZip({{"tarvo.app/AppRun/", "", test::kDirectory | 0755},
                                         {"tarvo.app/AppRun/AppRun", "#!/bin/sh\n", test::kRegular | 0755}})),
         notRunnable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto installed = installPayload(lock(), store(), c.archive, "v2");
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), c.why);
        EXPECT_EQ(readTree(app()), payloadTree("v1"));
        EXPECT_FALSE(exists(old()));

        const std::string dest = tmp() + "/dest";
        (void)removeAll(dest);
        // The same archive goes through extraction alone, which must give the same reason as the
        // installation. The destination is cleared first because the rows share it, and an AppRun
        // from one could otherwise satisfy another.
        auto extracted = extractPayload(c.archive, dest);
        ASSERT_FALSE(extracted);
        EXPECT_EQ(extracted.error().message(), c.why);
        EXPECT_TRUE(refusesArchive(extracted.error())) << "what the archive holds is at fault";
        // Only the signature can be judged before unpacking. The other rows need the unpacked
        // files to be looked at, so their destination may exist.
        if (c.why.ends_with("zip arşivi değil")) {
            EXPECT_FALSE(exists(dest)) << "refused before anything was made";
        }
    }
}

// The launcher starts what a symlink named AppRun leads to, as an AppDir has it.
TEST_F(PayloadTest, ProgramReachedThroughASymlinkIsAccepted) {
    const std::string zip = tmp() + "/link.zip";
    // For a symlink entry the content is the target, relative to tarvo.app. The executable bit
    // that counts is that of bin/tarvo, reached through the link.
    test::writeText(zip, test::craftZip({{"tarvo.app/bin/tarvo", "#!/bin/sh\n", test::kRegular | 0755},
                                         {"tarvo.app/AppRun", "bin/tarvo", test::kSymlink | 0777}}));
    auto r = extractPayload(zip, tmp() + "/dest");
    EXPECT_TRUE(r) << r.error().message();
}

TEST_F(PayloadTest, ExtractCreatesTheDestinationWithItsParents) {
    const std::string dest = tmp() + "/a/b/c";
    auto r = extractPayload(zipOf("v1"), dest);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readTree(dest), payloadTree("v1"));
}

TEST_F(PayloadTest, ExtractReturnsTheDirectoryErrorUnchanged) {
    test::writeText(tmp() + "/file", "a file where a directory should be");
    const std::string dest = tmp() + "/file/dest";
    auto r = extractPayload(zipOf("v1"), dest);
    ASSERT_FALSE(r);
    // The expected text is taken from makeDirs on the same path rather than written out, which
    // shows that extraction adds nothing to it.
    auto made = makeDirs(dest);
    ASSERT_FALSE(made);
    EXPECT_EQ(r.error().message(), made.error().message());
}

TEST(RunTest, ErrorTextNamesTheCommandHowItEndedAndItsTrimmedOutput) {
    // Output is trimmed at its two ends only: "\n\n  first\n\n second  \n\n" becomes "first\n\n
    // second", with the inner blank line and indentation kept. Stdout and stderr share one stream,
    // in the order written.
    struct Case {
        const char* script;
        const char* want;  // "" for success
    } cases[] = {
        {"echo ignored; exit 0", ""},
        {"exit 3", "/bin/sh: exit status 3 ()"},
        {"printf '\\n\\n  first\\n\\n second  \\n\\n'; exit 1", "/bin/sh: exit status 1 (first\n\n second)"},
        {"echo out; echo err >&2; echo out2; exit 2", "/bin/sh: exit status 2 (out\nerr\nout2)"},
        {"echo dying; kill -KILL $$", "/bin/sh: signal: killed (dying)"},
        {"kill -TERM $$", "/bin/sh: signal: terminated ()"},
        {"read line; exit $?", "/bin/sh: exit status 1 ()"},  // stdin is the null device: EOF
    };
    for (const auto& c : cases) {
        auto r = run("/bin/sh", {"-c", c.script});
        if (*c.want == '\0') {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // asked of a successful result.
            EXPECT_TRUE(r) << c.script << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.script;
            EXPECT_EQ(r.error().message(), c.want) << c.script;
        }
    }
}

// The archiver's watch sees work in its reads and writes, not in its mere
// running: one blocked in a wait (as a hung or stopped one is) shows none.
TEST(RunTest, AWatchedProgramShowsWorkOnlyWhileItReadsAndWrites) {
    struct Case {
        const char* name;
        const char* script;
        bool works;
    } cases[] = {
        {"writes every tenth of a second",
         "i=0; while [ $i -lt 10 ]; do echo working >/dev/null; sleep 0.1; i=$((i+1)); done", true},
        {"waits a second without a read or a write", "exec sleep 1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int looks = 0;
        // The callback runs only for an interval in which work was seen, so looks counts working
        // intervals, not elapsed ones.
        const WorkWatch watch{std::chrono::milliseconds(100), [&looks] { ++looks; }};
        ASSERT_TRUE(run("/bin/sh", {"-c", c.script}, &watch));
        // A second's run holds about ten looks; the first may still see the
        // program's own start.
        if (c.works) {
            // Ten writes 0.1 s apart, looked at every 100 ms, give about ten; five leaves room for
            // a loaded machine.
            EXPECT_GE(looks, 5);
        } else {
            EXPECT_LE(looks, 1);
        }
    }
}

// A program asked for its output within a limit: its stdout alone, and one
// that overruns is ended there, even while something it started still holds
// the pipe open.
TEST(RunTest, OutputWithinALimitIsStdoutAloneAndEndsAtTheLimit) {
    struct Case {
        const char* name;
        const char* script;
        bool succeeded;
        const char* output;
    } cases[] = {
        {"ends in time", "echo list; echo noise >&2", true, "list\n"},
        {"overruns", "echo list; exec sleep 60", false, "list\n"},
        {"overruns, a child holding its output", "sleep 30 & echo list; wait", false, "list\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto began = std::chrono::steady_clock::now();
        auto r = runOutputWithin(Command{"/bin/sh", {"-c", c.script}}, std::chrono::milliseconds(500));
        // Overrunning is not an error of the call: the result still holds a value, with succeeded
        // false, the reason in ended and the output read so far.
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->succeeded, c.succeeded) << r->ended;
        EXPECT_EQ(r->output, c.output);
        if (!c.succeeded) {
            EXPECT_EQ(r->ended, "signal: killed");
        }
        // Far above the 500 ms limit, yet below the 30 s of the background sleep: waiting for that
        // child to close the pipe would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    }
}

// A helper asked one question after another keeps what it learned between
// them; one that does not answer in time, or ends first, is killed, and
// every later question fails at once. None is left behind either way.
TEST(RunTest, AConversationAsksQuestionsInTurnAndEndsAProgramThatDoesNotAnswer) {
    test::TempDir dir;
    // Each script writes its shell's process id here first; exec keeps that id, so it also names
    // the sleep that replaces the shell.
    const std::string pidFile = dir / "pid";
    // Answers "<n> <question>", n counting the questions it was asked, then an empty line.
    const std::string answering = "echo $$ > '" + pidFile + "'; n=0; while read q; do n=$((n+1)); printf '%s %s\\n\\n' $n \"$q\"; done";
    const struct {
        const char* name;
        std::string script;
        std::vector<std::pair<const char*, const char*>> asked;  // question, answer (nullptr: fails)
    } cases[] = {
        {"answers each in turn", answering, {{"a", "1 a"}, {"b", "2 b"}}},
        {"silent", "echo $$ > '" + pidFile + "'; exec sleep 60", {{"a", nullptr}, {"b", nullptr}}},
        {"ends without an answer", "echo $$ > '" + pidFile + "'; read q", {{"a", nullptr}, {"b", nullptr}}},
        {"silent on the second question", "echo $$ > '" + pidFile + "'; read q; printf 'one\\n\\n'; exec sleep 60",
         {{"a", "one"}, {"b", nullptr}, {"c", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a row could pick up the process id of the one before it.
        std::filesystem::remove(pidFile);
        int pid = 0;
        {
            // The conversation ends with this inner block, before the check on the process. The
            // answering script would otherwise still be waiting for its next question.
            auto talk = ProgramConversation::start(Command{"/bin/sh", {"-c", c.script}});
            ASSERT_TRUE(talk) << talk.error().message();
            for (const auto& [question, answer] : c.asked) {
                SCOPED_TRACE(question);
                const auto began = std::chrono::steady_clock::now();
                auto got = talk->ask(question, std::chrono::milliseconds(500));
                if (answer == nullptr) {
                    EXPECT_FALSE(got);
                } else {
                    ASSERT_TRUE(got) << got.error().message();
                    EXPECT_EQ(*got, answer);
                }
                EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
                if (pid == 0 && test::exists(pidFile)) pid = std::stoi(test::readText(pidFile));
            }
        }
        // Process id 0 would make the kill below address the test's own process group and succeed,
        // so it has to be ruled out first.
        ASSERT_GT(pid, 0);
        // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
        // nobody has waited for still counts as existing, so this demands that it was reaped too.
        EXPECT_NE(::kill(pid, 0), 0) << "the program was left running";
    }
}

TEST(RunTest, ProgramThatCannotStart) {
    auto r = run("/nonexistent/archiver", {"-x"});
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with("/nonexistent/archiver: ")) << msg;
    EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
    // Nothing ran, so there is no output, but the empty parentheses stay: the message keeps the
    // shape it has for a program that started and failed.
    EXPECT_TRUE(msg.ends_with(" ()")) << msg;
}

}  // namespace
}  // namespace tarvo
