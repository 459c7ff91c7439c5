#include "progress_record.h"

#include <cstdint>
#include <optional>
#include <string>

#include "platform/fs.h"

namespace tarvo {

namespace {

constexpr unsigned kRecordMode = 0644;

void moveRecord(const std::string& record) { (void)touchFile(record, kRecordMode); }

// The record's time, or nothing while it does not exist (no holder of this
// launcher has shown progress yet).
std::optional<std::int64_t> lastMove(const std::string& record) {
    auto st = fileStatus(record);
    if (!st) return std::nullopt;
    return st->modified;
}

}  // namespace

ProgressRecord::ProgressRecord(const UpdateLock&, const Store& store, std::chrono::milliseconds interval)
    : path_(store.progressRecord),
      interval_(interval),
      last_(std::chrono::steady_clock::now()),
      watch_{interval, [this] { beat(); }} {
    moveRecord(path_);
}

void ProgressRecord::beat() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < interval_) return;
    last_ = now;
    moveRecord(path_);
}

Result<UpdateLock> waitForProgressingHolder(const Store& store, std::chrono::milliseconds stallLimit) {
    using Clock = std::chrono::steady_clock;
    // Compared with what the record said, not with the clock: the holder's
    // clock and ours need not agree, only the record's time must change.
    std::optional<std::int64_t> seen = lastMove(store.progressRecord);
    Clock::time_point since = Clock::now();
    bool stalled = false;
    auto lock = waitForLock(store.lockFile, [&] {
        const auto now = Clock::now();
        if (auto moved = lastMove(store.progressRecord); moved != seen) {
            seen = moved;
            since = now;
        }
        stalled = now - since >= stallLimit;
        return !stalled;
    });
    if (!lock && stalled && lockBusy(lock.error())) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stallLimit).count();
        return fail(Error("başka bir kurulum " + std::to_string(seconds) + " saniyedir ilerlemiyor"));
    }
    return lock;
}

}  // namespace tarvo
