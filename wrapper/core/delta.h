// The delta road of the background updater: stages a release in the pending
// directory from the installed copy and the ranges of the release's archive
// that hold what changed, so an update costs about what changed rather than
// the whole archive.
//
// The release's per-file index (payload_index.h) is fetched by one absolute
// range and checked against the digest the signed manifest gives. A file
// whose digest the installed copy's own index gives otherwise (or not at all)
// is fetched without a look at the installed file; every other file is copied
// from the installed copy when the copy has the same bytes (checked by its
// SHA-256 after the copy, on the copy itself, so a running application that
// writes into its folder cannot slip other bytes in), or else fetched: its zip entry's bytes by range, close ranges merged
// into one request, all over one reused connection, never multipart; inflated
// and checked by its SHA-256 as it is written. Directories and symlinks come
// from the index. Nothing is written through a symlink: every path is checked
// as the index is read (payload_index.h), and files are created new.
//
// Its requests are one RangedRequest's (ranged_request.h): one session,
// If-Range on the index's strong validator or none, and a range that the
// line breaks is asked for again from its last byte received, within the
// same retry budget as the whole download's. Whatever it cannot do exactly
// so, it gives up on, with a cause, before the whole-archive road takes over
// (bgupdate.cpp). The installed copy's index only ever sends a file to be
// fetched, never vouches for one: an installed copy without an index (or
// with one the application changed) has its files hashed against the new
// index instead, and a plan past half of the archive is then found after the
// hashing rather than before.
//
// Threads: the caller's; blocking. The caller holds the update lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "download.h"
#include "error.h"
#include "manifest.h"
#include "settings.h"
#include "store.h"
#include "platform/lock.h"

namespace tarvo {

// Why the delta road gave up, as the event log names it.
enum class DeltaFallback {
    none,             // staged
    noIndex,          // the manifest names no index
    noInstalledCopy,  // nothing complete is installed to copy from
    rangeIgnored,     // a range was answered with the whole file (200)
    rangeRefused,     // 416, 501, or another status for a range (408, 429, 5xx past the retry budget)
    archiveChanged,   // a later range found another file under the URL (If-Range)
    wrongDigest,      // the index or a file is not what the manifest vouches for
    badIndex,         // the index cannot be read, or names what may not be written
    tooLarge,         // the plan needs more than half of the archive
    line,             // the connection failed, and stayed down past the retry budget
    disk,             // a local file could not be written (a full disk among others)
};
std::string_view fallbackName(DeltaFallback cause);

struct DeltaOutcome {
    DeltaFallback fallback = DeltaFallback::none;
    std::string detail;         // the error behind the fallback, "" when staged
    std::int64_t fetched = 0;   // bytes received, the index's included
    std::int64_t planned = 0;   // bytes of the entries to fetch, as planned
    std::int64_t copied = 0;    // files copied from the installed copy
    std::int64_t received = 0;  // files fetched
    // The retry budget ran out on a line or a server that stayed down: the
    // whole archive would meet the same, and this run ends instead.
    bool unreachable = false;
};

// Stages the release of `m` (the archive of `url`, `digest`) into `pending`,
// which must not exist, from the installed copy in `store.payloadDir`, then
// checks and stamps it as unpackAndStamp does. On a fallback `pending` may
// hold a partial, unstamped tree, which the caller discards. `options` gives
// the timing and the progress beats.
DeltaOutcome stageDelta(const UpdateLock& held, const Settings& settings, const manifest& m, std::string_view url,
                        std::string_view digest, const Store& store, const std::string& pending,
                        const DownloadOptions& options);

}  // namespace tarvo
