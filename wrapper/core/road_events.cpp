/*
 * Turns the steps of fetching a release into event log entries: the manifest read, the policy's
 * decision, the download with its retries, and the delta's result. The functions keep no state and
 * return nothing; callers pass in outcomes already reached. All but recordRetries write one event
 * per call, while that one installs a callback that writes later.
 */
#include "road_events.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tarvo {

// `m` wins over `error`: with a manifest given, the error is not looked at. With both null the
// event says "none", so a source that had nothing differs from one that failed.
void recordManifest(const EventLog& log, std::string_view source, const manifest* m, const Error* error) {
    if (m) {
        // Made before the fields and alive until the record call is over, so a field may refer to
        // this text without copying it.
        const std::string expires = m->expires ? schema::formatUtcTime(*m->expires) : std::string();
        std::vector<LogField> fields{{"source", source}, {"version", m->version}, {"signature", "verified"},
                                     {"serial", m->serial}};
        if (m->expires) fields.emplace_back("expires", expires);
        fields.emplace_back("halted", m->halted);
        log.record(kEventManifest, fields);
    } else if (error && signatureRefused(*error)) {
        log.record(kEventManifest, {{"source", source}, {"signature", "refused"}, LogField(*error)});
    } else if (error) {
        log.record(kEventManifest, {{"source", source}, LogField(*error)});
    } else {
        log.record(kEventManifest, {{"source", source}, {"outcome", "none"}});
    }
}

void recordDecision(const EventLog& log, const UpdateDecision& decision, const manifest& m, std::string_view source) {
    log.record(kEventPolicy, {{"action", actionName(decision.action)},
                              {"reason", reasonName(decision.reason)},
                              {"version", m.version},
                              {"serial", m.serial},
                              {"source", source}});
}

void recordRetries(const EventLog& log, DownloadOptions& options) {
    // The earlier callback is moved into the new one before the assignment replaces it, so it
    // still runs, after the event is written. The log is captured by copy, as the callback can
    // outlive this call. Calling this twice on the same options records each failure twice.
    options.retrying = [log, then = std::move(options.retrying)](const Error& failure) {
        log.record(kEventRetry, {LogField(failure)});
        if (then) then(failure);
    };
}

void recordDownloadStart(const EventLog& log, std::string_view url, std::int64_t announced) {
    // Credentials are stripped from the URL before it reaches the log.
    log.record(kEventDownload, {{"outcome", "started"}, {"url", withoutCredentials(url)}, {"announced", announced}});
}

// A null `error` means success; `fetched` is recorded either way, so a failed download still shows
// its count.
void recordDownloadEnd(const EventLog& log, std::int64_t fetched, const Error* error) {
    if (error)
        log.record(kEventDownload, {{"outcome", "failed"}, {"fetched", fetched}, LogField(*error)});
    else
        log.record(kEventDownload, {{"outcome", "done"}, {"fetched", fetched}});
}

void recordDelta(const EventLog& log, std::string_view version, const DeltaOutcome& delta) {
    // No fallback means the delta was staged; any other value is logged with its cause and detail.
    if (delta.fallback == DeltaFallback::none) {
        log.record(kEventDelta, {{"version", version},
                                 {"outcome", "staged"},
                                 {"fetched", delta.fetched},
                                 {"planned", delta.planned},
                                 {"copied", delta.copied},
                                 {"received", delta.received}});
        return;
    }
    log.record(kEventDelta, {{"version", version},
                             {"outcome", "fallback"},
                             {"cause", fallbackName(delta.fallback)},
                             {"fetched", delta.fetched},
                             {"detail", delta.detail}});
}

}  // namespace tarvo
