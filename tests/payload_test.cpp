// The payload store against real directories and the real archiver.
#include "payload.h"

#include <gtest/gtest.h>

#include "datadir.h"
#include "fs.h"
#include "payload_fixture.h"
#include "test_support.h"

namespace tarvo {
namespace {

using test::exists;
using test::payloadTree;
using test::readTree;
using test::Tree;

class PayloadTest : public test::SandboxTest {
protected:
    std::string app() const { return data() + "/app"; }
    std::string side() const { return app() + ".new"; }
    std::string old() const { return app() + ".old"; }

    // A zip of the payload `tag` in this test's temporary directory.
    std::string zipOf(const std::string& tag) {
        const std::string zip = tmp() + "/" + tag + ".zip";
        test::makeZip(zip, payloadTree(tag));
        return zip;
    }
    void install(const std::string& tag) { ASSERT_TRUE(installPayload(zipOf(tag))); }
};

TEST_F(PayloadTest, FirstInstallationPutsThePayloadInPlace) {
    const std::string zip = zipOf("v1");
    auto r = installPayload(zip);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readTree(app()), payloadTree("v1"));
    EXPECT_FALSE(exists(side()));
    EXPECT_FALSE(exists(old()));
    EXPECT_TRUE(exists(zip)) << "the caller owns the archive";
}

TEST_F(PayloadTest, ReplacementLeavesNothingOfThePreviousPayload) {
    install("v1");
    auto r = installPayload(zipOf("v2"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readTree(app()), payloadTree("v2"));
    EXPECT_FALSE(exists(side()));
    EXPECT_FALSE(exists(old()));
}

TEST_F(PayloadTest, LeftoverSideDirectoryIsRemovedBeforeUnpacking) {
    test::writeTree(side(), {{"stale", "from an interrupted run"}, {"tarvo.app/stale", "x"}});
    install("v1");
    EXPECT_EQ(readTree(app()), payloadTree("v1"));
}

TEST_F(PayloadTest, UnremovableOldDirectoryKeepsThePayloadInPlace) {
    install("v1");
    test::Unremovable leftover(old());
    TARVO_REQUIRE_UNREMOVABLE(leftover);

    auto r = installPayload(zipOf("v2"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("rename " + app() + " " + old() + ": "))
        << r.error().message();
    EXPECT_EQ(readTree(app()), payloadTree("v1"));
    EXPECT_EQ(readTree(side()), payloadTree("v2")) << "the side directory keeps the new payload";
}

TEST_F(PayloadTest, UnremovableOldDirectoryDoesNotStopAFirstInstallation) {
    test::Unremovable leftover(old());
    TARVO_REQUIRE_UNREMOVABLE(leftover);

    auto r = installPayload(zipOf("v1"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readTree(app()), payloadTree("v1"));
    EXPECT_EQ(readTree(old()), (Tree{{"keep", "keep"}})) << "nothing of the leftover is moved in";
}

TEST_F(PayloadTest, ArchiveThatIsNotAZipFailsAndKeepsThePreviousPayload) {
    install("v1");
    const std::string bogus = tmp() + "/bogus.zip";
    test::writeText(bogus, "this is not a zip archive\n");

    auto r = installPayload(bogus);
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with("/usr/bin/bsdtar: exit status ")) << msg;
    // The archiver's own complaint stands in the parentheses.
    const auto open = msg.find(" (");
    ASSERT_NE(open, std::string::npos) << msg;
    EXPECT_TRUE(msg.ends_with(")")) << msg;
    EXPECT_GT(msg.size(), open + 3) << "the archiver's message is missing: " << msg;
    EXPECT_EQ(readTree(app()), payloadTree("v1"));
    EXPECT_TRUE(exists(side()));
    EXPECT_FALSE(exists(old()));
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
    auto made = makeDirs(dest);
    ASSERT_FALSE(made);
    EXPECT_EQ(r.error().message(), made.error().message());
}

TEST(RunTest, ErrorTextNamesTheCommandHowItEndedAndItsTrimmedOutput) {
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
            EXPECT_TRUE(r) << c.script << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.script;
            EXPECT_EQ(r.error().message(), c.want) << c.script;
        }
    }
}

TEST(RunTest, ProgramThatCannotStart) {
    auto r = run("/nonexistent/archiver", {"-x"});
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with("/nonexistent/archiver: ")) << msg;
    EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
    EXPECT_TRUE(msg.ends_with(" ()")) << msg;
}

}  // namespace
}  // namespace tarvo
