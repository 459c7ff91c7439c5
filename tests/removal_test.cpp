// removeAll on trees whose own modes stand in the way of their removal, run as
// a user whom permissions bind: as root, a child process switched to nobody.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/fs.h"
#include "test_support.h"
#include "posix/unique_fd.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::writeText;

constexpr uid_t kNobody = 65534;

bool isRoot() { return ::geteuid() == 0; }

void check(bool done, const std::string& what) {
    if (!done) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void makeDir(const std::string& path) { check(::mkdir(path.c_str(), 0755) == 0, "mkdir " + path); }
void setMode(const std::string& path, unsigned mode) { check(::chmod(path.c_str(), mode) == 0, "chmod " + path); }

unsigned modeOf(const std::string& path) {
    struct stat st;
    check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
    return st.st_mode & 07777;
}

bool gone(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// As root, hands `dir` and everything under it to nobody, so that the removal
// runs as the owner of the tree but without root's exemption from its modes.
void giveAway(const std::string& dir) {
    if (!isRoot()) return;
    check(::lchown(dir.c_str(), kNobody, kNobody) == 0, "chown " + dir);
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        check(::lchown(entry.path().c_str(), kNobody, kNobody) == 0, "chown " + entry.path().string());
}

// What removeAll said, carried back from the process that ran it.
struct Outcome {
    std::string path;  // as passed to removeAll
    bool ok = false;
    int code = 0;
    std::string message;
};

// Runs removeAll on `name` in `dir`: in this process when it is not root, as
// root in a child switched to nobody (after giveAway(dir)). The child works from
// `dir`, so that the directories above it need not be open to nobody.
Outcome removeUnprivileged(const std::string& dir, const std::string& name) {
    if (!isRoot()) {
        Outcome out;
        out.path = dir + "/" + name;
        auto r = removeAll(out.path);
        out.ok = r.has_value();
        if (!r) out.code = r.error().code().value(), out.message = r.error().message();
        return out;
    }
    int ends[2];
    check(::pipe2(ends, O_CLOEXEC) == 0, "pipe");
    UniqueFd reader(ends[0]), writer(ends[1]);
    const pid_t pid = ::fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        reader.reset();
        auto say = [&](const std::string& text, int status) {
            (void)!::write(writer.get(), text.data(), text.size());
            ::_exit(status);
        };
        if (::chdir(dir.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
            ::setuid(kNobody) != 0 || ::geteuid() != kNobody)
            say(std::string("0 cannot become nobody: ") + std::strerror(errno), 2);
        auto r = removeAll(name);
        if (r) say("", 0);
        say(std::to_string(r.error().code().value()) + " " + r.error().message(), 1);
    }
    writer.reset();
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        check(n > 0, "read");
        said.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    check(::waitpid(pid, &status, 0) == pid, "waitpid");
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) throw std::runtime_error("removal as nobody: " + said);
    Outcome out;
    out.path = name;
    out.ok = WEXITSTATUS(status) == 0;
    if (!out.ok) {
        const auto space = said.find(' ');
        out.code = std::stoi(said.substr(0, space));
        out.message = said.substr(space + 1);
    }
    return out;
}

TEST(RemoveAll, DirectoriesWithoutRightsGoAndASymlinkOutIsRemovedAsALink) {
    test::TempDir tmp;
    // Reached only through the links: neither its mode nor its content may change.
    const std::string outside = tmp / "outside";
    makeDir(outside);
    writeText(outside + "/kept", "kept");

    const std::string tree = tmp / "tree";
    const std::string locked = tree + "/locked", sealed = locked + "/sealed", inner = sealed + "/inner";
    const std::string closed = tree + "/closed";
    for (const auto& d : {tree, locked, sealed, inner, closed}) makeDir(d);
    for (const auto& d : {tree, locked, sealed, inner, closed}) writeText(d + "/file", d, 0444);
    fs::create_directory_symlink(outside, tree + "/link");
    fs::create_directory_symlink(outside, inner + "/link");
    giveAway(tmp.path());
    // Deepest first, so that a non-root creator can still reach each one.
    setMode(inner, 0555);
    setMode(sealed, 0000);
    setMode(locked, 0555);
    setMode(closed, 0000);
    setMode(tree, 0555);
    setMode(outside, 0500);

    const Outcome out = removeUnprivileged(tmp.path(), "tree");
    EXPECT_TRUE(out.ok) << out.message;
    EXPECT_TRUE(gone(tree));
    EXPECT_EQ(modeOf(outside), 0500u);
    EXPECT_EQ(readText(outside + "/kept"), "kept");

    const Outcome again = removeUnprivileged(tmp.path(), "tree");
    EXPECT_TRUE(again.ok) << "a missing path is no error: " << again.message;
}

TEST(RemoveAll, ChainOfLockedDirectoriesBeyondPathMaxGoes) {
    test::TempDir tmp;
    constexpr int kDepth = 300;
    const std::string name(40, 'd');
    {
        // Built with *at calls: the whole path is far longer than PATH_MAX.
        makeDir(tmp / "deep");
        UniqueFd dir(::open((tmp / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        check(bool(dir), "open deep");
        for (int level = 0; level < kDepth; ++level) {
            check(::mkdirat(dir.get(), name.c_str(), 0755) == 0, "mkdirat");
            UniqueFd child(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            check(bool(child), "openat");
            if (isRoot()) check(::fchown(dir.get(), kNobody, kNobody) == 0, "fchown");
            check(::fchmod(dir.get(), 0555) == 0, "fchmod");
            dir = std::move(child);
        }
        UniqueFd leaf(::openat(dir.get(), "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0444));
        check(bool(leaf), "create leaf");
        if (isRoot()) {
            check(::fchown(leaf.get(), kNobody, kNobody) == 0, "fchown leaf");
            check(::fchown(dir.get(), kNobody, kNobody) == 0, "fchown");
            check(::lchown(tmp.path().c_str(), kNobody, kNobody) == 0, "chown");
        }
        check(::fchmod(dir.get(), 0555) == 0, "fchmod");
    }

    const Outcome out = removeUnprivileged(tmp.path(), "deep");
    EXPECT_TRUE(out.ok) << out.message;
    EXPECT_TRUE(gone(tmp / "deep"));
}

TEST(RemoveAll, FailureNamesThePathAndKeepsTheCodeAndNothingAboveTheTreeChanges) {
    test::TempDir tmp;
    const std::string tree = tmp / "tree";
    makeDir(tree);
    makeDir(tree + "/sealed");
    writeText(tree + "/sealed/file", "x");
    giveAway(tmp.path());
    setMode(tree + "/sealed", 0000);
    // The tree's own directory cannot lose its entry: the tree empties, then fails.
    setMode(tmp.path(), 0555);

    const Outcome out = removeUnprivileged(tmp.path(), "tree");
    const unsigned above = modeOf(tmp.path());
    setMode(tmp.path(), 0700);
    EXPECT_EQ(above, 0555u);
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.code, EACCES);
    EXPECT_EQ(out.message, "remove " + out.path + ": " + std::strerror(EACCES));
    EXPECT_TRUE(fs::is_empty(tree));
}

}  // namespace
}  // namespace tarvo
