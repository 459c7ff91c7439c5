// The update lock and the detached start of the background updater.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace tarvo {

// The update lock: an exclusive flock on the lock file, held while this object
// lives; unlock() (or destruction) releases it and closes the file, once.
class UpdateLock {
public:
    explicit UpdateLock(int fd) : fd_(fd) {}
    UpdateLock(UpdateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UpdateLock& operator=(UpdateLock&&) = delete;
    ~UpdateLock() { unlock(); }
    void unlock();

private:
    int fd_;
};

// Opens (creating with mode 0644) `path` and asks for the lock without waiting.
// Empty when the file cannot be opened or the lock is taken.
std::optional<UpdateLock> tryLock(const std::string& path);

// As tryLock, asking again every 200 ms until `bound` has passed. For the
// installation roads only, which have no installed copy they could open
// meanwhile; everything else takes the lock without waiting. Blocking.
std::optional<UpdateLock> waitForLock(const std::string& path, std::chrono::milliseconds bound);

}  // namespace tarvo
