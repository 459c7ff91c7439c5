#include "detach_unix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tarvo {

namespace {
constexpr mode_t kLockFileMode = 0644;
// Often enough that a waiting start follows its predecessor at once, seldom
// enough to cost nothing.
constexpr std::chrono::milliseconds kLockPoll{200};
}

void UpdateLock::unlock() {
    if (fd_ < 0) return;
    // Closing alone would release the lock too; the explicit unlock keeps the
    // release independent of other descriptors sharing the open file.
    (void)::flock(fd_, LOCK_UN);
    (void)::close(fd_);
    fd_ = -1;
}

std::optional<UpdateLock> tryLock(const std::string& path) {
    // Close-on-exec: a program started while the lock is held (the updater,
    // the application) must not inherit the open file and with it the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
    if (fd < 0) return std::nullopt;
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        (void)::close(fd);
        return std::nullopt;
    }
    return UpdateLock(fd);
}

std::optional<UpdateLock> waitForLock(const std::string& path, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (auto lock = tryLock(path)) return lock;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kLockPoll);
    }
}

}  // namespace tarvo
