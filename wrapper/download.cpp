#include "download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <utility>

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
        if (fd >= 0) {
            // Locked while it is written, so that a sweep of abandoned archives
            // (fs.h) never takes a download that is still running.
            (void)::flock(fd, LOCK_EX | LOCK_NB);
            return TempArchive{fd, std::move(path)};
        }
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

}  // namespace

bool isTempArchiveName(std::string_view name) {
    return name.size() > kArchivePrefix.size() + kArchiveSuffix.size() && name.starts_with(kArchivePrefix) &&
           name.ends_with(kArchiveSuffix);
}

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

    Sha256 digest;
    const auto now = std::chrono::steady_clock::now();
    progReader reader{*response->body, 0, response->contentLength, now, now, &cb};

    // One chunk in memory at a time, whatever the archive's size.
    std::array<char, kChunkSize> chunk;
    for (;;) {
        auto n = reader.Read(chunk);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        const std::string_view bytes(chunk.data(), *n);
        if (auto w = writeAll(file.get(), archive.path(), bytes); !w) return std::unexpected(std::move(w.error()));
        digest.update(bytes);
    }
    file.close();

    auto sum = digest.finish();
    if (!sum) return std::unexpected(std::move(sum.error()));
    const std::string got = toHex(*sum);
    if (!equalsIgnoringAsciiCase(got, expectedDigest))
        return fail("SHA-256 uyuşmuyor: beklenen=" + std::string(expectedDigest) + " alınan=" + got);
    return archive.release();
}

}  // namespace tarvo
