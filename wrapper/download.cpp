#include "download.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "crypto.h"
#include "fs.h"
#include "settings.h"
#include "unique_fd.h"

namespace tarvo {

namespace {

// A payload of some hundred megabytes on a slow line still fits.
constexpr std::chrono::milliseconds kDownloadTimeout{600'000};
constexpr std::size_t kChunkSize = 32768;
constexpr std::string_view kArchivePrefix = "tarvo-payload-";
constexpr std::string_view kArchiveSuffix = ".zip";
// Names drawn before giving up on a directory where every one is taken.
constexpr int kMaxNameAttempts = 10000;
// Chunks in flight between the reading thread and the hashing thread: enough
// to ride out the jitter of either side, few enough that memory stays small
// and constant.
constexpr std::size_t kChunksInFlight = 4;

struct TempArchive {
    int fd;
    std::string path;
};

// A new file of its own, never one that was there before: another name is
// drawn when the one drawn exists.
Result<TempArchive> createTempArchive() {
    std::string dir = tempDir();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::random_device random;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const std::uint32_t n = static_cast<std::uint32_t>(random());
        std::string path = dir + "/";
        path += kArchivePrefix;
        path += std::to_string(n);
        path += kArchiveSuffix;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return TempArchive{fd, std::move(path)};
        if (errno != EEXIST) return failErrno("open " + path, errno);
    }
    return failErrno("open " + dir + "/" + std::string(kArchivePrefix) + "*" + std::string(kArchiveSuffix), EEXIST);
}

Result<> writeAll(int fd, const std::string& path, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failErrno("write " + path, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// SHA-256 on a thread of its own. Hashing a chunk costs about as much as
// receiving and writing it, so on the reading thread the two would add up;
// here they overlap. The reading thread fills a free buffer, writes it to the
// file and hands it over; the hashing thread feeds the buffers to the digest
// in the order handed over and frees them again. A fixed set of buffers
// circulates, so memory stays constant whatever the archive's size, and the
// reader waits when the hashing thread is kChunksInFlight chunks behind.
//
// When no thread can be started the chunks are hashed on the reading thread,
// as they are handed over. Destroying the object abandons what is still
// queued and joins the thread, on every way out.
class HashingThread {
public:
    HashingThread() {
        for (std::size_t i = 0; i < kChunksInFlight; ++i) free_.push_back(i);
        try {
            worker_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // Hashed inline by handOver(); slower, otherwise the same.
        }
    }
    ~HashingThread() {
        {
            std::lock_guard lock(mu_);
            abandon_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }
    HashingThread(const HashingThread&) = delete;
    HashingThread& operator=(const HashingThread&) = delete;

    // Reading thread. A buffer of kChunkSize bytes to fill; blocks while every
    // buffer is queued for hashing. Pass its index to handOver().
    std::pair<std::size_t, std::span<char>> acquire() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return !free_.empty(); });
        const std::size_t i = free_.front();
        free_.pop_front();
        return {i, std::span<char>(buffers_[i])};
    }

    // Reading thread. Queues the first `n` bytes of buffer `i` for the digest.
    void handOver(std::size_t i, std::size_t n) {
        if (!worker_.joinable()) {
            digest_.update(std::string_view(buffers_[i].data(), n));
            std::lock_guard lock(mu_);
            free_.push_back(i);
            return;
        }
        {
            std::lock_guard lock(mu_);
            queued_.push_back({i, n});
        }
        changed_.notify_all();
    }

    // Reading thread, once, after the last handOver(): waits until everything
    // queued is hashed and returns the digest.
    Result<std::array<unsigned char, kSha256Size>> finish() {
        if (worker_.joinable()) {
            {
                std::lock_guard lock(mu_);
                ending_ = true;
            }
            changed_.notify_all();
            worker_.join();
        }
        return digest_.finish();
    }

private:
    struct Queued {
        std::size_t index;
        std::size_t size;
    };

    void work() {
        std::unique_lock lock(mu_);
        for (;;) {
            changed_.wait(lock, [this] { return abandon_ || ending_ || !queued_.empty(); });
            if (abandon_) return;
            if (queued_.empty()) return;  // ending_, and all handed over is hashed
            const Queued q = queued_.front();
            queued_.pop_front();
            lock.unlock();
            digest_.update(std::string_view(buffers_[q.index].data(), q.size));
            lock.lock();
            free_.push_back(q.index);
            changed_.notify_all();
        }
    }

    // Owned by the hashing thread while it runs, by the reading thread before
    // and after.
    Sha256 digest_;
    std::vector<std::array<char, kChunkSize>> buffers_ = std::vector<std::array<char, kChunkSize>>(kChunksInFlight);

    std::mutex mu_;  // guards the fields below
    std::condition_variable changed_;
    std::deque<std::size_t> free_;  // buffer indices the reader may fill
    std::deque<Queued> queued_;     // handed over, not yet hashed; in order
    bool ending_ = false;           // no more chunks will come; hash the rest and stop
    bool abandon_ = false;          // stop now; what is queued is dropped

    std::thread worker_;  // last: started once everything above exists
};

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

Result<std::size_t> progReader::Read(std::span<char> buf) {
    auto n = r.read(buf);
    if (n) done += static_cast<std::int64_t>(*n);
    const auto now = std::chrono::steady_clock::now();
    const bool ended = !n || *n == 0;
    if (ended || now - last >= kProgressInterval) {
        last = now;
        const double seconds = std::chrono::duration<double>(now - start).count();
        const double bytesPerSecond = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        if (cb != nullptr && *cb) (*cb)(done, total, bytesPerSecond);
    }
    return n;
}

Result<std::string> downloadVerified(std::string_view url, std::string_view expectedDigest,
                                     const ProgressCallback& cb) {
    auto response = httpGet(url, HttpOptions{kDownloadTimeout, builtInSettings().caFile});
    if (!response) return std::unexpected(std::move(response.error()));
    // The body closes when `response` goes out of scope, on every way out.

    if (response->status != 200) return fail("indirme " + std::to_string(response->status));

    auto created = createTempArchive();
    if (!created) return std::unexpected(std::move(created.error()));
    RemoveOnExit archive(std::move(created->path));  // declared first: removed after the close below
    UniqueFd file(created->fd);

    HashingThread digest;
    const auto now = std::chrono::steady_clock::now();
    progReader reader{*response->body, 0, response->contentLength, now, now, &cb};

    // Each chunk goes to the file first, then to the digest; a few chunks in
    // memory at a time, whatever the archive's size.
    for (;;) {
        auto [index, chunk] = digest.acquire();
        auto n = reader.Read(chunk);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        const std::string_view bytes(chunk.data(), *n);
        if (auto w = writeAll(file.get(), archive.path(), bytes); !w) return std::unexpected(std::move(w.error()));
        digest.handOver(index, *n);
    }
    file.close();

    auto sum = digest.finish();
    if (!sum) return std::unexpected(std::move(sum.error()));
    const std::string got = toHex(*sum);
    if (!equalIgnoringCase(got, expectedDigest))
        return fail("SHA-256 uyuşmuyor: beklenen=" + std::string(expectedDigest) + " alınan=" + got);
    return archive.release();
}

}  // namespace tarvo
