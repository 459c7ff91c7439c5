/*
 * Hashes a stream through buffers whose indices circulate between two threads: room() takes one
 * from free_, commit() fills it until submit() queues it, and hashLoop() hashes it and gives it
 * back. mutex_ guards both lists and the stop flags; a buffer's bytes need no lock, since one side
 * holds its index at a time. Without a running thread, commit() feeds the digest directly.
 */
#include "digest_thread.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace tarvo {

DigestThread::DigestThread() {
    buffers_.reserve(kBufferCount);
    for (std::size_t i = 0; i < kBufferCount; ++i) {
        buffers_.push_back(std::make_unique_for_overwrite<char[]>(kBufferSize));
        // Pushed as 3 down to 0, since room() takes from the back: buffer 0 goes out first.
        free_.push_back(kBufferCount - 1 - i);
    }
    try {
        thread_ = std::thread([this] { hashLoop(); });
    } catch (const std::system_error&) {
        // No thread to be had (a process at its limit): commit() hashes.
    }
}

DigestThread::~DigestThread() { stop(false); }

void DigestThread::stop(bool drain) {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        (drain ? draining_ : abandoned_) = true;
    }
    work_.notify_one();
    thread_.join();
}

void DigestThread::hashLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return abandoned_ || draining_ || !queue_.empty(); });
        // Draining ends only once the queue is empty; abandoning ends with buffers still queued.
        if (abandoned_ || queue_.empty()) return;
        const Filled next = queue_.front();
        queue_.pop_front();
        // Unlocked while hashing, so the producer can queue or take other buffers meanwhile.
        lock.unlock();
        digest_.update(std::string_view(buffers_[next.buffer].get(), next.length));
        lock.lock();
        free_.push_back(next.buffer);
        returned_.notify_one();
    }
}

std::span<char> DigestThread::room() {
    if (!current_) {
        if (thread_.joinable()) {
            std::unique_lock lock(mutex_);
            returned_.wait(lock, [this] { return !free_.empty(); });
            current_ = free_.back();
            free_.pop_back();
        } else {
            // Hashed on this thread: one buffer serves, emptied at each commit.
            current_ = 0;
        }
        filled_ = 0;
    }
    return {buffers_[*current_].get() + filled_, kBufferSize - filled_};
}

void DigestThread::commit(std::size_t n) {
    if (finished_ || !current_) return;
    if (!thread_.joinable()) {
        digest_.update(std::string_view(buffers_[*current_].get() + filled_, n));
        return;
    }
    filled_ += n;
    // With 449 KiB filled, 63 KiB are left and the buffer goes; at 448 KiB it stays.
    if (kBufferSize - filled_ < kLeastRoom) submit();
}

void DigestThread::update(std::string_view bytes) {
    while (!bytes.empty() && !finished_) {
        const std::span<char> into = room();
        const std::size_t n = std::min(into.size(), bytes.size());
        std::memcpy(into.data(), bytes.data(), n);
        commit(n);
        bytes.remove_prefix(n);
    }
}

void DigestThread::submit() {
    if (!current_ || !thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        // An unfilled buffer goes straight back, or the ring would lose it.
        if (filled_ > 0)
            queue_.push_back({*current_, filled_});
        else
            free_.push_back(*current_);
    }
    current_.reset();
    filled_ = 0;
    work_.notify_one();
}

Result<std::array<unsigned char, kSha256Size>> DigestThread::finish() {
    submit();
    // The join must precede digest_.finish(): until then the digest belongs to the hashing thread.
    stop(true);
    finished_ = true;
    return digest_.finish();
}

}  // namespace tarvo
