// The events that the start's roads and the updater record alike
// (event_log.h): a manifest and its verdict, a decision of the update policy,
// a download's size, retries and end.
//
// Threads: as the log's record(); recordRetries' hook runs where the
// download calls `retrying`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "credentials.h"  // withoutCredentials: what the log may hold of a URL
#include "delta.h"
#include "download.h"
#include "error.h"
#include "event_log.h"
#include "manifest.h"
#include "update_policy.h"

namespace tarvo {

// `source` ("fetched", "kept"): the manifest `m` verified, or `error` (with
// the signature's verdict when the signature refused it), or, with neither,
// none at all.
void recordManifest(const EventLog& log, std::string_view source, const manifest* m, const Error* error);
// The policy's decision on `m`, the manifest from `source` ("fetched", "kept").
void recordDecision(const EventLog& log, const UpdateDecision& decision, const manifest& m, std::string_view source);
// Each retry of a download made with `options` is recorded with its cause,
// before what `options` did on a retry already.
void recordRetries(const EventLog& log, DownloadOptions& options);

// A download of `url` about to start, `announced` bytes long by the manifest
// (-1: not said), and its end: the bytes fetched over all its attempts, and
// its failure or none.
void recordDownloadStart(const EventLog& log, std::string_view url, std::int64_t announced);
void recordDownloadEnd(const EventLog& log, std::int64_t fetched, const Error* error);
// What the delta road did for `version`: staged, or why the whole archive is
// fetched instead, with the bytes it received either way.
void recordDelta(const EventLog& log, std::string_view version, const DeltaOutcome& delta);

}  // namespace tarvo
