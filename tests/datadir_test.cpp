#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "datadir.h"
#include "platform/fs.h"
#include "test_support.h"

namespace tarvo {
namespace {

using test::exists;
using test::readText;
using test::writeText;

class DataDirTest : public test::SandboxTest {
protected:
    std::string support() const { return home() + "/Library/Application Support"; }
};

TEST_F(DataDirTest, NeitherFolderExists) {
    EXPECT_EQ(openStore(home()).dataDir, support() + "/TARVO");
    EXPECT_FALSE(exists(support()));  // resolving creates nothing
}

TEST_F(DataDirTest, LegacyFolderMovesOnce) {
    writeText(support() + "/TARVO-PT/.installed_version", "1.0.0");
    const Store store = openStore(home());
    EXPECT_EQ(store.dataDir, support() + "/TARVO");
    EXPECT_FALSE(exists(support() + "/TARVO-PT"));
    EXPECT_EQ(installedVersion(store), "1.0.0");
    EXPECT_EQ(openStore(home()).dataDir, support() + "/TARVO");
}

// Resolved once: a legacy folder that appears while a process runs stays
// where it is until the next start resolves the store again.
TEST_F(DataDirTest, LegacyFolderAppearingLaterWaitsForTheNextStart) {
    const Store store = openStore(home());
    writeText(support() + "/TARVO-PT/.installed_version", "1.0.0");
    EXPECT_EQ(installedVersion(store), "");
    EXPECT_TRUE(exists(support() + "/TARVO-PT"));
    EXPECT_EQ(installedVersion(openStore(home())), "1.0.0");
    EXPECT_FALSE(exists(support() + "/TARVO-PT"));
}

TEST_F(DataDirTest, BothFoldersExist) {
    writeText(support() + "/TARVO/.installed_version", "2.0.0");
    writeText(support() + "/TARVO-PT/.installed_version", "1.0.0");
    EXPECT_EQ(openStore(home()).dataDir, support() + "/TARVO");
    EXPECT_EQ(readText(support() + "/TARVO-PT/.installed_version"), "1.0.0");
}

// What a reader that must change nothing resolves: the folder openStore would
// use, without moving the legacy one.
TEST_F(DataDirTest, TheStoreAsFoundMovesNothing) {
    struct Case {
        const char* name;
        bool primary, legacy;
        const char* want;
    } cases[] = {
        {"neither", false, false, "/TARVO"},
        {"the primary folder", true, false, "/TARVO"},
        {"only the legacy folder", false, true, "/TARVO-PT"},
        {"both", true, true, "/TARVO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(support());
        if (c.primary) writeText(support() + "/TARVO/.installed_version", "2.0.0");
        if (c.legacy) writeText(support() + "/TARVO-PT/.installed_version", "1.0.0");
        EXPECT_EQ(storeAsFound(home()).dataDir, support() + c.want);
        EXPECT_EQ(exists(support() + "/TARVO"), c.primary);
        EXPECT_EQ(exists(support() + "/TARVO-PT"), c.legacy);
    }
}

TEST_F(DataDirTest, EmptyHomeGivesRelativePaths) {
    setenv("HOME", "", 1);
    EXPECT_EQ(dataRoot(), "");
    EXPECT_EQ(dataDirFor(dataRoot(), "TARVO"), "Library/Application Support/TARVO");
    EXPECT_EQ(openStore("").versionMarker, "Library/Application Support/TARVO/.installed_version");
    unsetenv("HOME");
    EXPECT_EQ(dataRoot(), "");
    EXPECT_EQ(openStore(dataRoot()).payloadDir, "Library/Application Support/TARVO/app");
}

// The root is cleaned as a path: repeated separators, "." and "..".
TEST_F(DataDirTest, RootIsCleaned) {
    struct {
        const char* root;
        const char* want;
    } cases[] = {
        {"/home/u", "/home/u/Library/Application Support/TARVO"},
        {"/home/u/", "/home/u/Library/Application Support/TARVO"},
        {"/home//u/./x/..", "/home/u/Library/Application Support/TARVO"},
        {"rel", "rel/Library/Application Support/TARVO"},
    };
    for (const auto& c : cases) EXPECT_EQ(dataDirFor(c.root, "TARVO"), c.want) << "root: " << c.root;
}

TEST_F(DataDirTest, InstalledVersionTrimsWhiteSpace) {
    struct {
        const char* content;
        const char* want;
    } cases[] = {
        {"1.4.2\n  ", "1.4.2"},
        {" \t\r\n", ""},
        {"\u00a0v2.0\u2028", "v2.0"},
        {"", ""},
    };
    for (const auto& c : cases) {
        writeText(store().versionMarker, c.content);
        EXPECT_EQ(installedVersion(store()), c.want) << "marker: \"" << c.content << '"';
    }
    ::unlink(store().versionMarker.c_str());
    EXPECT_EQ(installedVersion(store()), "");
}

TEST_F(DataDirTest, PrepareHandoffClearsReadyMarkerAndReplacesFlag) {
    writeText(store().readyMarker, "");
    writeText(store().managedFlag, "0.9.9-and-a-longer-old-text");
    prepareHandoff(store(), "1.4.2");
    EXPECT_FALSE(exists(store().readyMarker));
    EXPECT_EQ(readText(store().managedFlag), "1.4.2");
    struct stat st;
    ASSERT_EQ(::stat(store().managedFlag.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DataDirTest, PrepareHandoffCreatesTheDataDirectory) {
    prepareHandoff(store(), "1.0");
    struct stat st;
    ASSERT_EQ(::stat(data().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(readText(store().managedFlag), "1.0");
}

TEST_F(DataDirTest, LaunchStartsAppRunDetached) {
    const std::string out = tmp() + "/apprun.out";
    writeText(store().payloadDir + "/tarvo.app/AppRun",
              "#!/bin/sh\necho \"$(ps -o sid= -p $$) $$ $#\" > '" + out + "'\n", 0755);
    ASSERT_TRUE(launch(store()));
    for (int i = 0; i < 100 && readText(out).empty(); ++i) usleep(20000);
    // A session of its own (session id = its pid), no arguments.
    int sid = 0, pid = 0, argc = -1;
    ASSERT_EQ(std::sscanf(readText(out).c_str(), "%d %d %d", &sid, &pid, &argc), 3) << readText(out);
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(argc, 0);
}

// The opened application comes back to be watched: whether it has ended, and
// how, without waiting for it.
TEST_F(DataDirTest, LaunchHandsBackTheApplicationToWatch) {
    const std::string go = tmp() + "/go";
    struct Case {
        const char* then;
        bool failed;
        const char* ended;
    } cases[] = {
        {"exit 0", false, "exit status 0"},
        {"exit 3", true, "exit status 3"},
        {"kill -TERM $$", true, "signal: terminated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.then);
        std::remove(go.c_str());
        writeText(store().payloadDir + "/tarvo.app/AppRun",
                  "#!/bin/sh\nwhile [ ! -e '" + go + "' ]; do sleep 0.02; done\n" + c.then + "\n", 0755);
        auto app = launch(store());
        ASSERT_TRUE(app);
        EXPECT_FALSE(app->poll()) << "ended before it was let go";
        writeText(go, "");
        std::optional<ProgramEnd> end;
        for (int i = 0; i < 500 && !(end = app->poll()); ++i) usleep(10000);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->failed, c.failed);
        EXPECT_EQ(end->ended, c.ended);
        EXPECT_EQ(app->poll()->ended, c.ended) << "asked again";
    }
}

TEST_F(DataDirTest, LaunchReportsWhatCannotStart) {
    auto missing = launch(store());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("AppRun"), std::string::npos) << missing.error().message();

    writeText(store().payloadDir + "/tarvo.app/AppRun", "#!/bin/sh\n", 0644);  // not executable
    auto notExecutable = launch(store());
    ASSERT_FALSE(notExecutable);
    EXPECT_EQ(notExecutable.error().code(), std::errc::permission_denied);
}

}  // namespace
}  // namespace tarvo
