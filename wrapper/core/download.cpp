#include "download.h"

#include <array>
#include <utility>

#include "platform/crypto.h"
#include "platform/fs.h"

namespace tarvo {

namespace {

// A payload of some hundred megabytes on a slow line still fits.
constexpr std::chrono::milliseconds kDownloadTimeout{600'000};
constexpr std::size_t kChunkSize = 32768;
constexpr std::string_view kArchivePrefix = "tarvo-payload-";
constexpr std::string_view kArchiveSuffix = ".zip";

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

Result<std::string> downloadVerified(const Settings& settings, std::string_view url, std::string_view expectedDigest,
                                     const ProgressCallback& cb) {
    auto response = httpGet(url, HttpOptions{kDownloadTimeout, settings.caFile});
    if (!response) return propagate(response);
    // The body closes when `response` goes out of scope, on every way out.

    if (response->status != 200) return fail("indirme " + std::to_string(response->status));

    auto created = NewFile::create(tempDir(), kArchivePrefix, kArchiveSuffix);
    if (!created) return propagate(created);
    RemoveOnExit archive(created->path());  // declared first: removed after the close below
    NewFile& file = *created;

    Sha256 digest;
    const auto now = std::chrono::steady_clock::now();
    progReader reader{*response->body, 0, response->contentLength, now, now, &cb};

    // One chunk in memory at a time, whatever the archive's size.
    std::array<char, kChunkSize> chunk;
    for (;;) {
        auto n = reader.Read(chunk);
        if (!n) return propagate(n);
        if (*n == 0) break;
        const std::string_view bytes(chunk.data(), *n);
        if (auto w = file.write(bytes); !w) return propagate(w);
        digest.update(bytes);
    }
    if (auto closed = file.close(); !closed) return propagate(closed);

    auto sum = digest.finish();
    if (!sum) return propagate(sum);
    const std::string got = toHex(*sum);
    if (!equalsIgnoringAsciiCase(got, expectedDigest))
        return fail("SHA-256 uyuşmuyor: beklenen=" + std::string(expectedDigest) + " alınan=" + got);
    return archive.release();
}

}  // namespace tarvo
