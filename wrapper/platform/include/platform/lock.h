// The update lock. POSIX backend: posix/lock_posix.cpp (flock).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "error.h"
#include "platform/native_handle.h"

namespace tarvo {

// The update lock: an exclusive flock on the lock file, held while this object
// lives; unlock() (or destruction) releases it and closes the file, once. It is
// also the token that every change of what decides which copy runs asks for
// (`const UpdateLock&`, store.h).
class UpdateLock {
public:
    // Takes over the open lock file that the backend locked.
    explicit UpdateLock(NativeHandle file) : file_(std::move(file)) {}
    UpdateLock(UpdateLock&& other) noexcept = default;
    UpdateLock& operator=(UpdateLock&&) = delete;
    ~UpdateLock() { unlock(); }
    void unlock();

private:
    NativeHandle file_;
};

// Opens (creating with mode 0644) `path` and asks for the lock without waiting.
// Fails with "güncelleme kilidi alınamadı" when another holds it (lockBusy),
// or with "open <path>: <strerror>", keeping errno, when the file cannot be
// opened: a lock that no waiting will ever grant.
Result<UpdateLock> tryLock(const std::string& path);

// Whether `e`, from tryLock or waitForLock, says that another holds the lock.
bool lockBusy(const Error& e);

// As tryLock, asking again every 200 ms while the lock is busy, until `bound`
// has passed; any other failure ends the wait at once. For the installation
// roads, which have no installed copy they could open meanwhile, and for the
// end of a new copy's trial, which must not be lost to a moment's contention;
// everything else takes the lock without waiting. Blocking.
Result<UpdateLock> waitForLock(const std::string& path, std::chrono::milliseconds bound);
// As above, asking `keepWaiting` before each pause instead of watching a
// bound: the wait ends, with the lock still busy, once it says no. For a wait
// that lasts while the holder shows progress. Blocking.
Result<UpdateLock> waitForLock(const std::string& path, const std::function<bool()>& keepWaiting);

}  // namespace tarvo
