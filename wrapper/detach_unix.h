// The update lock and the detached start of the background updater.
#pragma once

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

}  // namespace tarvo
