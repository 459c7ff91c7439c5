// The progress record: how the holder of the update lock shows a start that
// waits for the lock that it is still getting somewhere.
//
// An installation or an update holds the lock for as long as its download
// and unpacking take, which no fixed bound covers: a slow line that keeps
// delivering may take far longer than a fast one, and a holder that is
// stopped (SIGSTOP) or whose archiver hangs never ends. So the holder moves
// the modification time of the record (".update.progress" in the data
// directory) as bytes arrive, as it decides to retry a failing line, and
// while its archiver reads and writes, at most once per interval; a start
// waiting for the lock waits as long as the record moves, and gives up once
// it has stood still for the stall limit. A holder that dies releases the lock.
//
// Threads: a ProgressRecord belongs to the thread that holds the lock; the
// wait blocks its caller (the flow thread).
#pragma once

#include <chrono>
#include <string>

#include "error.h"
#include "store.h"
#include "timing.h"
#include "platform/lock.h"
#include "platform/process.h"

namespace tarvo {

// The holder's side. Moving the record only touches its time (platform/fs.h,
// touchFile): no contents, no flush, so it never waits for the disk, and a
// failure to move it is ignored (the waiter then gives up early, which is
// the lesser harm). The record is never removed.
class ProgressRecord {
public:
    // Moves the record at once: a new holder is at work. `held` is the lock
    // of `store`, whose progressRecord this moves.
    ProgressRecord(const UpdateLock& held, const Store& store,
                   std::chrono::milliseconds interval = ProgressTiming{}.interval);
    ProgressRecord(const ProgressRecord&) = delete;
    ProgressRecord& operator=(const ProgressRecord&) = delete;

    // Progress: moves the record when the interval has passed since the last move.
    void beat();
    // For runCapture: beats while the archiver reads and writes.
    const WorkWatch& archiverWatch() const { return watch_; }

private:
    std::string path_;
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point last_;
    WorkWatch watch_;
};

// The waiter's side: waitForLock on the lock file of `store` for as long as
// its record moves. Fails as waitForLock does when the lock file cannot be opened, and
// with "başka bir kurulum <n> saniyedir ilerlemiyor" (n: the stall limit in
// whole seconds) once the record has stood still for `stallLimit` while the
// lock stayed busy. Blocking.
Result<UpdateLock> waitForProgressingHolder(const Store& store, std::chrono::milliseconds stallLimit);

}  // namespace tarvo
