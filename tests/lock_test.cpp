// The update lock between descriptors and between processes.
#include "platform/lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace tarvo {
namespace {

// Tries the lock from three sides: a second open in the same process, a forked child, and a child
// killed while it holds the lock. The fixture gives each test a temporary directory of its own, so
// no test meets another's lock file. childAcquires asks from outside, and the tests alternate it
// with direct tryLock calls to see that a holder keeps others out and that unlock, destruction or
// death lets them in.
class LockTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string path = dir / ".update.lock";
};

// Whether a fresh process gets the lock at once; it releases it on exit.
bool childAcquires(const std::string& path) {
    const pid_t pid = ::fork();
    // _exit ends the child without running the exit handlers copied from the test process. The
    // temporary lock is still alive at that point, so the end of the process is what frees it.
    if (pid == 0) _exit(tryLock(path) ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that dies by a signal counts as refused, not as a holder.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(LockTest, SecondHolderIsRefusedAtOnceUntilRelease) {
    auto first = tryLock(path);
    ASSERT_TRUE(first);
    // A second open file conflicts even within the same process.
    EXPECT_FALSE(tryLock(path));
    EXPECT_FALSE(childAcquires(path));

    first->unlock();
    first->unlock();  // a second call is a no-op
    EXPECT_TRUE(childAcquires(path));
    {
        auto again = tryLock(path);
        EXPECT_TRUE(again);
    }
    EXPECT_TRUE(tryLock(path)) << "destruction releases the lock";
}

TEST_F(LockTest, MovedLockIsReleasedOnce) {
    std::optional<UpdateLock> moved;
    {
        auto lock = tryLock(path);
        ASSERT_TRUE(lock);
        moved.emplace(std::move(*lock));
    }
    // The inner object is already destroyed here, so only the moved-to one can still be holding
    // the lock.
    EXPECT_FALSE(childAcquires(path)) << "the moved-from object released the lock";
    moved.reset();
    EXPECT_TRUE(childAcquires(path));
}

TEST_F(LockTest, LockOfAKilledHolderIsFreeAgain) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto lock = tryLock(path);
        const char got = lock ? 'y' : 'n';
        (void)!::write(ready[1], &got, 1);
        // The child never leaves this loop, so no destructor or unlock runs: only SIGKILL ends it.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    // Blocks until the child has tried the lock. The parent's write end is closed, so a child that
    // died early gives 0 bytes here instead of a hang.
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(got, 'y');

    EXPECT_FALSE(tryLock(path));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Asked only after waitpid, when the holder is certainly gone.
    EXPECT_TRUE(tryLock(path));
}

TEST_F(LockTest, LockFileIsCreatedEmptyWithMode0644AndStays) {
    // The mode of a new file depends on the umask, so it is pinned for the creation and put back
    // afterwards.
    const mode_t old = ::umask(022);
    {
        auto lock = tryLock(path);
        ASSERT_TRUE(lock);
    }
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << "the lock file was removed";
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(LockTest, ABusyLockIsToldFromOneThatCannotBeOpened) {
    const std::string path = dir / ".update.lock";
    auto held = tryLock(path);
    ASSERT_TRUE(held);
    auto busy = tryLock(path);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(lockBusy(busy.error())) << busy.error().message();
    EXPECT_EQ(busy.error().message(), "güncelleme kilidi alınamadı");

    auto unopenable = tryLock(dir / "missing/.update.lock");
    ASSERT_FALSE(unopenable);
    EXPECT_FALSE(lockBusy(unopenable.error()));
    EXPECT_EQ(unopenable.error().code(), std::errc::no_such_file_or_directory);
    // Waiting would never grant it: the wait ends at once.
    const auto start = std::chrono::steady_clock::now();
    // The gap between the 30 seconds allowed and the 10 checked below tells an early return from a
    // wait that ran out.
    EXPECT_FALSE(waitForLock(dir / "missing/.update.lock", std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tarvo
