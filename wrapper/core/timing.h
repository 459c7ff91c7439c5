// How long the roads wait, in one record: the values a user's launcher uses
// are the defaults, and a test that only needs a wait to end shortens it here
// instead of waiting it out.
//
// Plain values; copied freely.
#pragma once

#include <chrono>

namespace tarvo {

// The update lock's holder and a start that waits for it (progress_record.h).
struct ProgressTiming {
    // How often at most the holder moves the record: often enough that a
    // waiter sees it move many times within the stall limit, seldom enough to
    // cost nothing.
    std::chrono::milliseconds interval{1000};
    // How long a waiting start goes on while the record stands still. Longer
    // than the longest silence of a holder at work: a download attempt waits
    // up to 30 s for its next byte and then up to 60 s for a server's
    // Retry-After before the next (download.h), the manifest's fetch takes up
    // to 6 s, and the flush of an unpacked payload some seconds. A holder
    // silent for longer is stopped or hung, and would hold the start for ever.
    std::chrono::milliseconds stallLimit{120'000};
};

// The requests for one archive, whole or by ranges (ranged_request.h).
struct DownloadTiming {
    // One attempt: a payload of some hundred megabytes on a slow line still
    // fits. A slower line is not lost either: the next attempt continues its bytes.
    std::chrono::milliseconds attempt{600'000};
    // No byte for this long: the line has gone quiet, and the attempt is retried.
    std::chrono::milliseconds stall{30'000};
    // Waits between attempts: doubling from the first, never above the longest.
    std::chrono::milliseconds firstRetryWait{250};
    std::chrono::milliseconds longestRetryWait{8000};
    // A server's Retry-After is followed up to this (and never past the budget).
    std::chrono::milliseconds longestRetryAfter{60'000};
};

// The start's roads (flow.h).
struct FlowTiming {
    // Waiting for the application's ready marker: polled, not watched; a
    // marker that appears is given a moment to be complete.
    std::chrono::milliseconds readyPoll{150};
    std::chrono::milliseconds readyTimeout{25'000};
    std::chrono::milliseconds readySettle{250};
    // How long a fatal error stays on the splash before the process ends,
    // counted from when the window shows its page; how long the stop waits for
    // that. A window that is slower, or gone, does not hold the stop any longer.
    std::chrono::milliseconds fatalDisplay{5000};
    std::chrono::milliseconds fatalPageWait{5000};
    // The whole exchange of a manifest fetch: a start never waits longer than
    // this for the update service.
    std::chrono::milliseconds manifestTimeout{6000};
    // How long the installed road waits for the update service before it
    // opens the installed copy with what it knows. A good line answers well
    // within it; a line that drops packets or a service that never answers
    // would otherwise hold every start for the manifest's whole time-out.
    std::chrono::milliseconds installedRoadFetchBudget{500};
    // How long a start waits for the update lock to end a trial or roll it
    // back. The updater is started only afterwards, so only another start's
    // recovery or swap, a matter of moments, can hold it then.
    std::chrono::milliseconds trialLockWait{5000};
    // How long the roll-back's notice stays before the previous copy's statuses.
    std::chrono::milliseconds rollBackNotice{2000};

    ProgressTiming progress{};
    DownloadTiming download{};
};

}  // namespace tarvo
