// Races with another process, played out in this one: the C library's rename,
// renameat2 and flock are stood in for, so that what another start would do
// at that very moment (sweep abandoned temporary files, move the legacy
// folder) happens exactly then.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "datadir.h"
#include "platform/fs.h"
#include "test_support.h"

namespace {

// Run once, by the next call of the function stood in for, before it does its work.
std::function<void(const char* from, const char* to)> beforeRename;
std::function<void(int fd)> beforeLock;

template <typename Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

void runOnce(std::function<void(const char*, const char*)>& hook, const char* from, const char* to) {
    if (auto fn = std::exchange(hook, nullptr)) fn(from, to);
}

std::string pathOf(int fd) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    runOnce(beforeRename, from, to);
    static const auto fn = real<int (*)(const char*, const char*)>("rename");
    return fn(from, to);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    runOnce(beforeRename, from, to);
    static const auto fn = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return fn(fromDir, from, toDir, to, flags);
}

extern "C" int flock(int fd, int op) {
    if (auto fn = std::exchange(beforeLock, nullptr)) fn(fd);
    static const auto fn = real<int (*)(int, int)>("flock");
    return fn(fd, op);
}

namespace tarvo {
namespace {

class RaceTest : public test::SandboxTest {
protected:
    void TearDown() override {
        beforeRename = nullptr;
        beforeLock = nullptr;
        SandboxTest::TearDown();
    }
};

// The hand-off files are written without the update lock, so another start's
// sweep of abandoned files may run at any point of the write: it must never
// take the write's temporary file, whether it comes just after the file was
// created or just before it is renamed into place.
TEST_F(RaceTest, ASweepNeverTakesAnAtomicWriteInProgress) {
    const std::string flag = data() + "/.managed_launch";
    const auto sweep = [](const std::string& path) {
        if (path.find(".tmp-") != std::string::npos) (void)removeAbandoned(path);
    };
    const struct {
        const char* name;
        std::function<void()> arm;
    } cases[] = {
        {"between creating and locking", [&] { beforeLock = [&](int fd) { sweep(pathOf(fd)); }; }},
        {"before the rename", [&] { beforeRename = [&](const char* from, const char*) { sweep(from); }; }},
    };
    test::writeText(flag, "old");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arm();
        const auto written = writeFileAtomic(flag, c.name, kMarkerMode);
        EXPECT_TRUE(written) << (written ? "" : written.error().message());
        EXPECT_EQ(test::readText(flag), c.name);
        EXPECT_EQ(test::filesStartingWith(data(), ".managed_launch.tmp-"), std::vector<std::string>{});
    }
}

// Two starts find only the legacy folder, and the other one moves it first:
// this one's move fails, and the folder it must use is the one just made.
TEST_F(RaceTest, ALostRaceForTheLegacyFolderTakesTheMovedOne) {
    const std::string support = home() + "/Library/Application Support";
    test::writeText(support + "/TARVO-PT/.installed_version", "1.0.0");
    beforeRename = [](const char* from, const char* to) {
        static const auto fn = real<int (*)(const char*, const char*)>("rename");
        ASSERT_EQ(fn(from, to), 0);
    };
    const Store resolved = openStore(home());
    EXPECT_EQ(resolved.dataDir, support + "/TARVO");
    EXPECT_EQ(installedVersion(resolved), "1.0.0");
    EXPECT_FALSE(beforeRename) << "the move was tried";
}

}  // namespace
}  // namespace tarvo
