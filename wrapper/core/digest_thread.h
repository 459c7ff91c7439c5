// SHA-256 of a stream, computed on a thread of its own, so that the thread
// that receives the bytes spends its time receiving them: a download over a
// fast line is bound by the one core that decrypts and writes, and the hash
// would otherwise add its time to that core's.
//
// The bytes are never copied to reach the hashing thread: the producer reads
// straight into room() of the current buffer and commits what it put there; a
// buffer that is nearly full goes to the hashing thread and the next free one
// becomes current. The buffers form a small fixed ring (kBufferCount of
// kBufferSize): memory stays flat whatever the stream's length, and a producer
// that runs ahead of the hash waits for a buffer to come back.
//
// Threads: every member is called from one thread, the producer's. The
// hashing thread is the object's own; finish() and the destructor join it, so
// it never outlives the object, however the producer leaves (an error, an
// exception). When no thread can be started, the bytes are hashed on the
// producer's thread as they are committed: slower, never wrong.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "error.h"
#include "platform/crypto.h"

namespace tarvo {

class DigestThread {
public:
    static constexpr std::size_t kBufferSize = 512 * 1024;
    static constexpr std::size_t kBufferCount = 4;
    // A buffer goes to the hash once less room than this is left in it: the
    // reads into it stay large.
    static constexpr std::size_t kLeastRoom = 64 * 1024;

    DigestThread();
    // Stops the hashing thread, dropping the bytes it has not hashed yet.
    ~DigestThread();
    DigestThread(const DigestThread&) = delete;
    DigestThread& operator=(const DigestThread&) = delete;

    // Free space of the current buffer, at least kLeastRoom bytes; waits while
    // every buffer is with the hashing thread. Valid until the next call of
    // any member. After finish(), room whose bytes are ignored.
    std::span<char> room();
    // The first `n` bytes of the last room() go to the digest (n <= its size).
    // Ignored after finish().
    void commit(std::size_t n);
    // Copies `bytes` into the buffers and commits them. Ignored after finish().
    void update(std::string_view bytes);
    // The digest of all the bytes committed; waits for the hashing thread to
    // take the last of them, then ends it. Call once; as Sha256::finish.
    Result<std::array<unsigned char, kSha256Size>> finish();

private:
    struct Filled {
        std::size_t buffer;
        std::size_t length;
    };
    void hashLoop();
    // Hands the current buffer to the hash (when it holds anything).
    void submit();
    // Stops the thread: after what is queued (`drain`) or at once.
    void stop(bool drain);

    std::vector<std::unique_ptr<char[]>> buffers_;
    Sha256 digest_;  // the hashing thread's alone while it runs
    std::optional<std::size_t> current_;  // the buffer being filled
    std::size_t filled_ = 0;              // bytes of it committed
    bool finished_ = false;

    std::mutex mutex_;
    std::condition_variable work_;       // the hashing thread waits here
    std::condition_variable returned_;   // the producer waits here for a free buffer
    std::deque<Filled> queue_;           // for the hash, in order
    std::vector<std::size_t> free_;      // buffers to fill
    bool draining_ = false;              // hash what is queued, then end
    bool abandoned_ = false;             // end at once
    std::thread thread_;                 // not joinable: the producer hashes
};

}  // namespace tarvo
