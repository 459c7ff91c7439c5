// Verified download of a payload archive: streamed into a new temporary file
// while its SHA-256 is computed in the same pass, handed over only when the
// digest matches.
//
// Threads: runs wholly on the caller's thread; the progress callback is called
// synchronously on it and must return quickly. Memory is constant whatever
// the archive's size (one 32 KiB buffer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"
#include "settings.h"
#include "platform/http.h"

namespace tarvo {

// done: bytes read so far; total: announced length or -1; bytesPerSecond:
// the average since the download began.
using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total, double bytesPerSecond)>;

// Counts the bytes read from a response body and reports progress: when at
// least kProgressInterval has passed since the last report, and always on the
// read that meets the end of the body or fails. Read by the download's copy
// loop only.
struct progReader {
    static constexpr std::chrono::milliseconds kProgressInterval{120};

    HttpBody& r;
    std::int64_t done = 0;
    std::int64_t total = -1;  // announced length, -1 when none
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point last;  // of the last report; starts at `start`
    const ProgressCallback* cb = nullptr;        // none: nothing is reported

    // As HttpBody::read: a count, 0 at the end of the body, or the error.
    Result<std::size_t> Read(std::span<char> buf);
};

// Downloads `url` into "tarvo-payload-<n>.zip" in TMPDIR (or /tmp), mode 0600,
// and returns its path when its SHA-256 equals `expectedDigest` (hex, any letter
// case). The caller owns and removes the file. On failure no file is left.
// `settings` gives the trusted roots (caFile); `cb` may be empty.
Result<std::string> downloadVerified(const Settings& settings, std::string_view url, std::string_view expectedDigest,
                                     const ProgressCallback& cb);

// Whether a file name in the temporary directory is one of our downloads'
// ("tarvo-payload-*.zip"), for the sweep of those a killed run left.
bool isTempArchiveName(std::string_view name);

}  // namespace tarvo
