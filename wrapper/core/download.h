// Verified download of a payload archive: streamed into a file while its
// SHA-256 is computed in the same pass, handed over only when the digest of
// the whole file matches.
//
// The requests are a RangedRequest's (ranged_request.h): one HTTP session,
// no gzip, the route on record. A line that fails on the way (refused or
// reset connections, a line gone quiet, HTTP 408, 429 and 5xx) is tried
// again, after a growing wait that the server's Retry-After may lengthen,
// until Settings::downloadRetryBudget has passed without a new byte
// arriving. A retry continues where the bytes stopped (a range, with If-Range
// on the first response's strong validator when it gave one) and starts over
// from zero when the server sends the whole file instead, or will not serve
// the range. A wrong digest, a 404 or any other 4xx, and a body longer than
// the manifest announced end the download at once.
//
// Threads: runs on the caller's thread, but for the SHA-256, which a thread
// of the download's own computes beside the reads (digest_thread.h); that
// thread ends before any call here returns, whichever way it returns. The
// progress callback is called synchronously on the caller's thread and must
// return quickly. Memory is constant whatever the archive's size (the
// digest's ring of four 512 KiB buffers).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "archive_refusal.h"
#include "clock.h"
#include "error.h"
#include "settings.h"
#include "store.h"
#include "timing.h"
#include "platform/http.h"

namespace tarvo {

// done: bytes read so far; total: announced length or -1; bytesPerSecond:
// the average since the download began.
using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total, double bytesPerSecond)>;

// Counts the bytes read from a response body and reports progress: when at
// least kProgressInterval has passed since the last report, and always on the
// read that meets the end of the body or fails. Read by the download's copy
// loop only. Lives across the attempts of one download: `r` is pointed at
// each attempt's body in turn.
struct progReader {
    static constexpr std::chrono::milliseconds kProgressInterval{120};

    HttpBody* r = nullptr;
    std::int64_t done = 0;    // bytes of the file so far, those kept from earlier attempts included
    std::int64_t total = -1;  // the whole file's length, -1 when unknown
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point last;  // of the last report; starts at `start`
    const ProgressCallback* cb = nullptr;        // none: nothing is reported
    std::int64_t fetched = 0;  // bytes received over all attempts, those later thrown away included

    // As HttpBody::read: a count, 0 at the end of the body, or the error.
    Result<std::size_t> Read(std::span<char> buf);
};

// What a download may take beyond its URL and digest. Every member may stay empty.
struct DownloadOptions {
    DownloadOptions() = default;
    // Progress alone, as most callers want it (or `{}`: nothing at all).
    DownloadOptions(ProgressCallback cb) : progress(std::move(cb)) {}  // NOLINT: implicit on purpose

    ProgressCallback progress;
    // Called when an attempt has failed in a way worth retrying, just before
    // the wait before the next one, with that attempt's failure.
    std::function<void(const Error& failure)> retrying;
    // The archive's length as the manifest gives it, -1 when unknown: a body
    // that would pass it fails at once ("indirme beklenen boyutu aşıyor: ...")
    // and is not retried; it stands in for the total of progress reports when
    // the server announces none.
    std::int64_t expectedSize = -1;
    // When set, receives the bytes received over all attempts (measurement).
    std::int64_t* fetched = nullptr;
    // How long attempts may take and how long the waits between them are.
    DownloadTiming timing{};
    // What the waits between attempts and the retry budget are measured by;
    // none: the system's clock.
    const Clock* clock = nullptr;
};

// A download that refuses the archive's bytes themselves (a wrong digest, a
// body past the expected size) fails with an ArchiveRefusal code
// (archive_refusal.h).

// Downloads `url` into "tarvo-payload-<n>.zip" in TMPDIR (or /tmp), mode 0600,
// and returns its path when its SHA-256 equals `expectedDigest` (hex, any letter
// case). The caller owns and removes the file. On failure no file is left; on
// a failure after retries, the error is the last attempt's own ("indirme 503",
// the client's). `settings` gives the trusted roots (caFile) and the retry
// budget.
Result<std::string> downloadVerified(const Settings& settings, std::string_view url, std::string_view expectedDigest,
                                     const DownloadOptions& options);

// As downloadVerified, into `kept.path`: continues the bytes an earlier run
// left there when its record names the same URL and digest and the server
// still has the same file; otherwise starts afresh. Bytes that are already
// the whole file (as long as `options.expectedSize`, or as the length that a
// 416 names) are handed over without a further fetch when their digest
// matches, and started afresh when it does not. Succeeds with the
// verified archive in `kept.path` (the caller removes both files when done
// with it). When the line stays down past the retry budget, what arrived
// stays for the next run, provided the server gave a validator to continue it
// under; after any other failure nothing is left.
Result<> downloadKept(const Settings& settings, std::string_view url, std::string_view expectedDigest,
                      const KeptDownload& kept, const DownloadOptions& options);

// Removes a kept download: the bytes, then their record.
void discardKept(const KeptDownload& kept);
// Whether the record of a kept download names `url` and `expectedDigest`
// (compared exactly); false when it is missing or unreadable.
bool keptDownloadIsFor(const KeptDownload& kept, std::string_view url, std::string_view expectedDigest);

// Whether a file name in the temporary directory is one of our downloads'
// ("tarvo-payload-*.zip"), for the sweep of those a killed run left.
bool isTempArchiveName(std::string_view name);

}  // namespace tarvo

