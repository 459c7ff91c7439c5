// Requests for one resource by byte ranges, as both roads that fetch an
// archive make them: the whole download (download.h), which continues the
// bytes it has, and the delta road (delta.h), which asks for the ranges that
// hold what changed.
//
// One HTTP session carries every request (one connection while the server
// keeps it); gzip is not offered, since a proxy or CDN that compressed the
// archive on the way would send ranges of its own coded bytes. Each change of
// the route the requests take goes on record (network_route.h).
//
// The validator: a range that continues bytes received earlier carries
// If-Range with the validator of the answer that began them, so that a file
// replaced meanwhile comes back whole (200) instead of being spliced. Only a
// strong validator may stand there, as HTTP has it: the answer's ETag unless
// it is weak ("W/...", and then nothing, not even a date); without an ETag,
// its Last-Modified when that is at least a second older than its Date. Without
// one the range goes without If-Range, and the digest of what is assembled
// decides. A body that came content-coded cannot be continued at all.
//
// The judgement of an answer: a 206 counts only when its Content-Range starts
// at the first byte asked, ends at the last one asked (for a closed range),
// names the length of the resource where both it and the caller know one, and
// the body is neither coded nor announced at another length; a 416 or a 501
// to a range says that the range will not be served. Other statuses fail the
// request; 408, 429 and 5xx, like a refused, reset or quiet line, are worth
// another attempt.
//
// Retries: an attempt that fails in a way worth retrying is tried again
// after a wait that doubles from DownloadTiming::firstRetryWait up to
// longestRetryWait, lengthened (never shortened) by the server's Retry-After
// up to longestRetryAfter, until Settings::downloadRetryBudget has passed
// since the first failure after the last new byte. A line that has gone quiet
// for DownloadTiming::stall fails the attempt as a time-out.
//
// Threads: one object belongs to one thread, which blocks in get(), in the
// waits of retrying() and in RangeStream::read().
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "settings.h"
#include "timing.h"
#include "platform/http.h"

namespace tarvo {

// Why a request or an attempt failed, as far as the range protocol tells.
enum class RangeTrouble {
    other,    // the caller's own failure (a full disk, bytes refused)
    line,     // no answer, or the body broke off or ended early
    status,   // answered with a status other than 200, 206 (or 416 and 501 to a range)
    ignored,  // answered with the whole resource (200) to a range without If-Range
    changed,  // answered with the whole resource to a range under If-Range
    refused,  // 416 or 501 to a range, or a 206 for other bytes
};

// A failed attempt: whether another may do better.
struct RangeFailure {
    Error error;
    bool transient = false;
    std::chrono::seconds retryAfter{0};  // as the server asked, not yet bounded
    RangeTrouble trouble = RangeTrouble::other;
    int status = 0;  // the status that failed the request, 0 when none did
};

// A failure that retrying cannot mend.
RangeFailure permanentFailure(Error error);
// A failure of the line while a body is read: worth retrying when the line
// was refused, reset or went quiet.
RangeFailure lineFailure(Error error);

// What one request got.
struct RangeAnswer {
    enum class Kind {
        part,         // 206 for exactly the bytes asked: `response` holds them
        whole,        // 200: the whole resource from its first byte in `response`
        unsatisfied,  // 416 to a range: nothing there; `length` as the server names it
        refused,      // a 206 for other bytes, or 501 to a range
        failed,       // no answer, or another status: `failure`
    };
    Kind kind = Kind::failed;
    std::optional<HttpResponse> response;  // part, whole: the body to read
    // The resource's whole length as the answer names it; -1 when it names none.
    std::int64_t length = -1;
    std::optional<RangeFailure> failure;  // failed, refused, unsatisfied: why
};

class RangedRequest {
public:
    // `retrying` (may be empty) is called with each failure that is retried,
    // before the wait. `settings`, `clock` and `retrying` must outlive this.
    RangedRequest(const Settings& settings, std::string_view url, const DownloadTiming& timing, const Clock& clock,
                  const std::function<void(const Error&)>& retrying);

    // Whether bytes received earlier may be continued by a range, and under
    // which validator ("": none, the range goes without If-Range).
    bool continuable() const { return continuable_; }
    const std::string& validator() const { return validator_; }
    // Bytes an earlier run kept under `validator`: continued by ranges when
    // it is a strong one (false, and nothing to continue, otherwise).
    bool continueUnder(std::string validator);
    // Nothing received so far may be continued.
    void forget();

    // GET of the resource, or of `range` of it, judged as above. A range
    // carries If-Range when there is a validator on record; the first answer
    // with bytes that nothing continues (a 200, or a 206 to a fresh range)
    // puts its own on record. `length`: the resource's length as the caller
    // knows it, -1 when unknown. At most one answer's body is open at a time.
    RangeAnswer get(std::optional<ByteRange> range, std::int64_t length);

    // Runs `attempt` until it succeeds (nullopt), fails in a way that is not
    // worth retrying, or the budget is spent; returns the last failure then.
    std::optional<RangeFailure> retrying(const std::function<std::optional<RangeFailure>()>& attempt);
    // New bytes have arrived: the budget and the waits start afresh.
    void progressed();

private:
    bool waitBeforeRetry(const RangeFailure& failure);
    RangeAnswer judge(HttpResponse response, const std::optional<ByteRange>& range, std::int64_t length);
    void noteRoute(const Result<HttpResponse>& response);
    void adopt(const HttpResponse& response);

    const Settings& settings_;
    std::string url_;
    const DownloadTiming& timing_;
    const Clock& clock_;
    const std::function<void(const Error&)>& retrying_;
    HttpSession session_;
    std::string validator_;
    bool continuable_ = false;
    // The route of the last request that got an answer: each change of it
    // goes on record, not every request.
    std::optional<std::size_t> routed_;
    bool routeFailed_ = false;
    std::optional<std::chrono::steady_clock::time_point> failingSince_;  // since the last new byte
    std::chrono::milliseconds wait_;
};

// A closed range read as one stream, however often the line breaks: a read
// that fails in a way worth retrying asks again for the bytes not read yet,
// under the validator on record, within the request's retry budget. Any
// byte that arrives counts as progress.
class RangeStream {
public:
    // `length`: the resource's length as the caller knows it, -1 when unknown.
    RangeStream(RangedRequest& request, ByteRange range, std::int64_t length)
        : request_(request), range_(range), at_(range.first), length_(length) {}

    // Up to `buf.size()` bytes of the range; 0 once it has been read whole.
    std::expected<std::size_t, RangeFailure> read(std::span<char> buf);

private:
    std::optional<RangeFailure> open();

    RangedRequest& request_;
    ByteRange range_;
    std::int64_t at_;  // the next byte to read
    std::int64_t length_;
    std::optional<HttpResponse> answer_;  // the open request, if any
};

}  // namespace tarvo
