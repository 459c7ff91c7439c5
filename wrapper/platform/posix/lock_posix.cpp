#include "platform/lock.h"

#include "posix/unique_fd.h"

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
const std::error_code kBusy = std::make_error_code(std::errc::operation_would_block);
}  // namespace

void UpdateLock::unlock() {
    if (!file_) return;
    const int fd = static_cast<int>(file_.take());
    // Closing alone would release the lock too; the explicit unlock keeps the
    // release independent of other descriptors sharing the open file.
    (void)::flock(fd, LOCK_UN);
    (void)::close(fd);
}

Result<UpdateLock> tryLock(const std::string& path) {
    // Close-on-exec: a program started while the lock is held (the updater,
    // the application) must not inherit the open file and with it the lock.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode));
    if (!fd) return failErrno("open " + path, errno);
    int rc;
    do rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return UpdateLock(NativeHandle(fd.release()));
    if (errno == EWOULDBLOCK) return fail(Error("güncelleme kilidi alınamadı", kBusy));
    return failErrno("lock " + path, errno);
}

bool lockBusy(const Error& e) { return e.code() == kBusy; }

Result<UpdateLock> waitForLock(const std::string& path, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    return waitForLock(path, [deadline] { return std::chrono::steady_clock::now() < deadline; });
}

Result<UpdateLock> waitForLock(const std::string& path, const std::function<bool()>& keepWaiting) {
    for (;;) {
        auto lock = tryLock(path);
        if (lock || !lockBusy(lock.error()) || !keepWaiting()) return lock;
        std::this_thread::sleep_for(kLockPoll);
    }
}

}  // namespace tarvo
