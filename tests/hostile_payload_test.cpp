// Payload archives that passed the signature and the digest but were made
// carelessly or with intent: the archiver must write nothing outside the
// directory it unpacks into, and whatever it does unpack must not carry the
// publisher's owners or set-id bits. Both unpackings are run: the
// installation's (side directory, then swap) and the background updater's
// (into the pending directory).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "bgupdate.h"
#include "crafted_archive.h"
#include "datadir.h"
#include "platform/fs.h"
#include "payload.h"
#include "payload_fixture.h"
#include "test_support.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::craftTar;
using test::craftZip;
using test::kCharDevice;
using test::kDirectory;
using test::kRegular;
using test::kSymlink;
using test::payloadTree;
using test::readTree;
using test::TarEntry;
using test::ZipEntry;

// Every path under `root` with what it is (type, mode, owner, contents or link
// target), symlinks not followed, leaving out the subtrees in `skip`.
std::map<std::string, std::string> snapshot(const std::string& root, const std::vector<std::string>& skip) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
        const std::string path = it->path().string();
        bool skipped = false;
        for (const auto& s : skip) skipped = skipped || path == s || path.starts_with(s + "/");
        if (skipped) {
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        struct stat st{};
        ::lstat(path.c_str(), &st);
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
        if (S_ISREG(st.st_mode)) what += " " + test::readText(path);
        if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(path).string();
        out[path] = what;
    }
    return out;
}

// What an unpacking left under `dir` that a careless or hostile archive could
// have set: an owner other than the caller, set-id or sticky bits, write
// permission for others than the owner (the test's umask is 022).
std::vector<std::string> unsafeEntries(const std::string& dir) {
    std::vector<std::string> bad;
    auto check = [&](const std::string& path) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return;
        if (st.st_uid != ::geteuid()) bad.push_back(path + ": owner " + std::to_string(st.st_uid));
        if (S_ISLNK(st.st_mode)) return;
        if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) bad.push_back(path + ": set-id or sticky bit");
        if (st.st_mode & (S_IWGRP | S_IWOTH)) bad.push_back(path + ": writable by others");
    };
    check(dir);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec))
        check(it->path().string());
    return bad;
}

enum class Outcome { refused, unpacked, either };

struct Case {
    const char* name;
    std::string archive;
    Outcome outcome;
};

class HostilePayloadTest : public test::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        oldUmask_ = ::umask(022);
        test::writeText(victim(), "untouched");
        test::makePayload(v1Zip(), payloadTree("v1"));
    }
    void TearDown() override {
        ::umask(oldUmask_);
        SandboxTest::TearDown();
    }

    std::string v1Zip() const { return home() + "/v1.zip"; }
    std::string app() const { return data() + "/app"; }
    std::string side() const { return app() + ".new"; }
    std::string outside() const { return home() + "/outside"; }
    std::string victim() const { return outside() + "/victim"; }
    // From the side or pending directory up to HOME.
    static std::string up() { return "../../../../"; }

    // Everything that no unpacking may touch: the whole HOME and TMPDIR but
    // the directories it unpacks into and the payload directory (checked on
    // its own).
    std::map<std::string, std::string> untouchable() const {
        auto s = snapshot(home(), {side(), store().pendingDir, app()});
        auto t = snapshot(tmp(), {});
        s.insert(t.begin(), t.end());
        return s;
    }

    // Runs `c` through the installation and through the updater's unpacking.
    void expectContained(const Case& c) {
        const std::string archive = tmp() + "/payload.zip";
        test::writeText(archive, c.archive, 0600);
        (void)removeAll(app());
        (void)removeAll(side());
        (void)removeAll(store().pendingDir);
        ASSERT_TRUE(installPayload(lock(), store(), v1Zip(), "1.0.0"));
        const auto before = untouchable();

        auto installed = installPayload(lock(), store(), archive, "2.0.0");
        if (c.outcome == Outcome::refused) {
            EXPECT_FALSE(installed) << "installation unpacked it";
        } else if (c.outcome == Outcome::unpacked) {
            EXPECT_TRUE(installed) << installed.error().message();
        }
        if (installed) {
            EXPECT_TRUE(test::exists(app() + "/tarvo.app/AppRun"));
            EXPECT_EQ(unsafeEntries(app()), std::vector<std::string>{});
        } else {
            // Refused by the archiver, or before it ran: not a zip.
            const auto zip = checkZipArchive(archive);
            EXPECT_TRUE(installed.error().message().starts_with("/usr/bin/bsdtar: exit status 1 (") ||
                        (!zip && installed.error().message() == zip.error().message()))
                << installed.error().message();
            EXPECT_EQ(readTree(app()), payloadTree("v1")) << "the previous payload must stay in place";
            EXPECT_EQ(unsafeEntries(side()), std::vector<std::string>{});
        }
        EXPECT_FALSE(test::exists(app() + ".old"));
        EXPECT_EQ(untouchable(), before) << "the installation wrote outside its side directory";

        const auto appBefore = snapshot(app(), {});
        auto staged = extractPayload(archive, store().pendingDir);
        if (c.outcome == Outcome::refused) {
            EXPECT_FALSE(staged) << "the updater's unpacking accepted it";
        } else if (c.outcome == Outcome::unpacked) {
            EXPECT_TRUE(staged) << staged.error().message();
        }
        EXPECT_EQ(installed.has_value(), staged.has_value()) << "the two unpackings disagree";
        EXPECT_EQ(unsafeEntries(store().pendingDir), std::vector<std::string>{});
        EXPECT_EQ(untouchable(), before) << "the updater's unpacking wrote outside the pending directory";
        EXPECT_EQ(snapshot(app(), {}), appBefore) << "the updater's unpacking changed the installed payload";
        EXPECT_EQ(test::readText(victim()), "untouched");
    }

private:
    mode_t oldUmask_ = 022;
};

const ZipEntry kAppRun{"tarvo.app/AppRun", "#!/bin/sh\n", kRegular | 0755};

TEST_F(HostilePayloadTest, ZipEntriesThatReachOutsideAreRefusedOrKeptInside) {
    const Case cases[] = {
        {"entry with ..", craftZip({kAppRun, {"../evil", "x"}}), Outcome::refused},
        {"entry climbing to an outside file",
         craftZip({kAppRun, {"tarvo.app/../" + up() + "outside/victim", "overwritten"}}), Outcome::refused},
        // The leading "/" is dropped: the file lands inside.
        {"absolute name", craftZip({kAppRun, {victim(), "overwritten"}}), Outcome::unpacked},
        {"symlink to an outside directory, then an entry through it",
         craftZip({kAppRun, {"tarvo.app/link", outside(), kSymlink | 0777},
                   {"tarvo.app/link/victim", "overwritten"}}),
         Outcome::refused},
        {"relative symlink up and out, then an entry through it",
         craftZip({kAppRun, {"tarvo.app/up", "../" + up() + "outside", kSymlink | 0777},
                   {"tarvo.app/up/planted", "x"}}),
         Outcome::refused},
        {"top-level symlink in place of the bundle, then the bundle's files",
         craftZip({{"tarvo.app", outside(), kSymlink | 0777}, kAppRun}), Outcome::refused},
        // The second entry replaces the link; it is not written through it.
        {"symlink to an outside file, then a file of the same name",
         craftZip({kAppRun, {"tarvo.app/f", victim(), kSymlink | 0777}, {"tarvo.app/f", "overwritten"}}),
         Outcome::unpacked},
        {"backslashes with .., made on Unix",
         craftZip({kAppRun, {"..\\" + std::string("..\\..\\..\\outside\\victim"), "overwritten"}}), Outcome::either},
        {"backslashes with .., made on MS-DOS",
         craftZip({{kAppRun.name, kAppRun.data, kAppRun.mode, "", true},
                   {"..\\..\\..\\..\\outside\\victim", "overwritten", kRegular | 0644, "", true}}),
         Outcome::either},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectContained(c);
    }
}

TEST_F(HostilePayloadTest, OwnersAndPermissionBitsOfThePublisherAreNotRestored) {
    // Info-ZIP records the publisher's user and group ids; as root the
    // archiver would hand the installed files to whoever has those ids here.
    const std::string someoneElse = test::uxOwner(65534, 65534);
    const Case cases[] = {
        {"owner ids of another user",
         craftZip({{"tarvo.app/AppRun", "#!/bin/sh\n", kRegular | 0755, someoneElse},
                   {"tarvo.app/lib/", "", kDirectory | 0755, someoneElse}}),
         Outcome::unpacked},
        {"set-user-id, set-group-id and sticky bits",
         craftZip({{"tarvo.app/AppRun", "#!/bin/sh\n", kRegular | 04755},
                   {"tarvo.app/helper", "x", kRegular | 02755},
                   {"tarvo.app/shared/", "", kDirectory | 01777}}),
         Outcome::unpacked},
        {"world-writable entries, the destination itself included",
         craftZip({{"./", "", kDirectory | 0777}, {"tarvo.app/", "", kDirectory | 0777},
                   {"tarvo.app/AppRun", "#!/bin/sh\n", kRegular | 0777}}),
         Outcome::unpacked},
        // Made as root (with the device numbers 0,0 a zip can express); an
        // unprivileged archiver fails on it.
        {"character device", craftZip({kAppRun, {"tarvo.app/dev", "", kCharDevice | 0666}}), Outcome::either},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectContained(c);
    }
    struct stat st{};
    ASSERT_EQ(::stat((app() + "/tarvo.app/AppRun").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "the owner's execute bit must survive";
}

// The archiver recognises formats by content: a signed "zip" may be a tar, the
// format that carries hard links and device numbers. None is unpacked at all.
TEST_F(HostilePayloadTest, TarInDisguiseCannotLinkOrWriteOutside) {
    const TarEntry appRun{"tarvo.app/AppRun", '0', "#!/bin/sh\n", "", 0755};
    const Case cases[] = {
        {"hard link to an absolute outside file, then a write through it",
         craftTar({appRun, {"tarvo.app/h", '1', "", victim()}, {"tarvo.app/h", '0', "overwritten"}}),
         Outcome::refused},
        {"hard link up and out, then a write through it",
         craftTar({appRun, {"tarvo.app/h", '1', "", up() + "outside/victim"}, {"tarvo.app/h", '0', "overwritten"}}),
         Outcome::refused},
        {"hard link through a symlink to outside, then a write through it",
         craftTar({appRun, {"tarvo.app/s", '2', "", outside(), 0777}, {"tarvo.app/h", '1', "", "tarvo.app/s/victim"},
                   {"tarvo.app/h", '0', "overwritten"}}),
         Outcome::refused},
        {"set-user-id file", craftTar({{"tarvo.app/AppRun", '0', "#!/bin/sh\n", "", 04777}}), Outcome::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectContained(c);
    }
}

TEST_F(HostilePayloadTest, ReplacingAPayloadWithLinksToOutsideRemovesTheLinksOnly) {
    // A payload that links to the user's files: the next installation and the
    // updater's restaging remove the links, never what they point at.
    test::writeText(outside() + "/deep/file", "untouched");
    ASSERT_TRUE(installPayload(lock(), store(), v1Zip(), "1.0.0"));
    const std::string archive = tmp() + "/links.zip";
    test::writeText(archive,
                    craftZip({kAppRun, {"tarvo.app/home", outside(), kSymlink | 0777},
                              {"tarvo.app/file", victim(), kSymlink | 0777}}));
    ASSERT_TRUE(installPayload(lock(), store(), archive, "2.0.0"));
    ASSERT_TRUE(extractPayload(archive, store().pendingDir));
    const auto before = snapshot(outside(), {});

    const std::string v2 = tmp() + "/v2.zip";
    test::makePayload(v2, payloadTree("v2"));
    ASSERT_TRUE(installPayload(lock(), store(), v2, "2.0.0"));
    ASSERT_TRUE(removeAll(store().pendingDir));  // what the updater does before it unpacks again

    EXPECT_EQ(readTree(app()), payloadTree("v2"));
    EXPECT_FALSE(test::exists(app() + ".old"));
    EXPECT_EQ(snapshot(outside(), {}), before);
    EXPECT_EQ(test::readText(victim()), "untouched");
}

}  // namespace
}  // namespace tarvo
