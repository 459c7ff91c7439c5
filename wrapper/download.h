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

namespace tarvo {

// done: bytes read so far; total: announced length or -1; bytesPerSecond:
// the average since the download began.
using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total, double bytesPerSecond)>;

// Downloads `url` into "tarvo-payload-<n>.zip" in TMPDIR (or /tmp), mode 0600,
// and returns its path when its SHA-256 equals `expectedDigest` (hex, any letter
// case). The caller owns and removes the file. On failure no file is left.
// `cb` may be empty.
Result<std::string> downloadVerified(std::string_view url, std::string_view expectedDigest,
                                     const ProgressCallback& cb);

}  // namespace tarvo
