#include "ranged_request.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "network_route.h"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRangeUnit = "bytes ";
constexpr std::string_view kWeakPrefix = "W/";

// Refused, reset or quiet lines, and the client's own time-out: the server
// or the path to it may come back.
bool transientTransport(const Error& e) {
    return e.code() == TransportFailure::couldNotConnect || e.code() == TransportFailure::connectionLost ||
           e.code() == TransportFailure::timedOut;
}

bool transientStatus(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// Retry-After in either form; a date already past asks for no wait.
std::chrono::seconds retryAfterOf(const HttpResponse& response) {
    return std::max(response.retryAfter(), std::chrono::seconds(0));
}

bool isCoded(const HttpResponse& response) {
    const auto coding = response.header("Content-Encoding");
    return coding && !coding->empty() && !equalsIgnoringAsciiCase(*coding, "identity");
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the one form of an HTTP
// date that servers send, in seconds since the epoch. The obsolete forms read
// as no date: a validator is then simply not used.
std::optional<std::int64_t> imfFixdate(std::string_view text) {
    constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t width, int& out) {
        const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + at + width, out);
        return ec == std::errc() && ptr == text.data() + at + width;
    };
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    const std::size_t month = kMonths.find(text.substr(8, 3));
    if (!number(5, 2, day) || text[7] != ' ' || month == std::string_view::npos || month % 3 != 0 ||
        text[11] != ' ' || !number(12, 4, year) || text[16] != ' ' || !number(17, 2, hour) || text[19] != ':' ||
        !number(20, 2, minute) || text[22] != ':' || !number(23, 2, second) || hour > 23 || minute > 59 ||
        second > 60)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month / 3 + 1)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days(date).time_since_epoch() / 1s + hour * 3600 + minute * 60 + second;
}

// The validator that If-Range may carry for the bytes of `response`, as HTTP
// allows it (RFC 9110, 13.1.5): a strong entity tag; no date where the answer
// had any entity tag; and its Last-Modified only when that is strong, at
// least a second before the answer's Date (8.8.2.2), since a file changed
// twice within its last-modified second would otherwise pass for unchanged.
// "": none, and the digest of what is assembled decides alone.
std::string strongValidatorOf(const HttpResponse& response) {
    if (const auto etag = response.header("ETag"); etag && !etag->empty())
        return etag->starts_with(kWeakPrefix) ? std::string() : *etag;
    const auto modified = response.header("Last-Modified");
    const auto date = response.header("Date");
    if (!modified || !date) return {};
    const auto modifiedAt = imfFixdate(*modified), sentAt = imfFixdate(*date);
    return modifiedAt && sentAt && *sentAt - *modifiedAt >= 1 ? *modified : std::string();
}

// A count in a Content-Range: decimal digits only.
bool countOf(std::string_view text, std::int64_t& out) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size() && out >= 0;
}

// "bytes <first>-<last>/<length>", the length -1 for "*"; nullopt when the
// field is missing or malformed.
struct ContentRange {
    std::int64_t first = 0, last = 0, length = -1;
};
std::optional<ContentRange> contentRangeOf(const HttpResponse& response) {
    const auto value = response.header("Content-Range");
    if (!value || !value->starts_with(kRangeUnit)) return std::nullopt;
    const std::string_view rest = std::string_view(*value).substr(kRangeUnit.size());
    const auto dash = rest.find('-'), slash = rest.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    ContentRange range;
    if (!countOf(rest.substr(0, dash), range.first) ||
        !countOf(rest.substr(dash + 1, slash - dash - 1), range.last) || range.last < range.first)
        return std::nullopt;
    if (const auto length = rest.substr(slash + 1); length != "*" && !countOf(length, range.length))
        return std::nullopt;
    return range;
}

// "bytes */<length>", as a 416 names the whole resource's length; -1 when
// the field is missing or says otherwise.
std::int64_t unsatisfiedLengthOf(const HttpResponse& response) {
    const auto value = response.header("Content-Range");
    constexpr std::string_view kNoRange = "*/";
    if (!value || !value->starts_with(kRangeUnit)) return -1;
    const std::string_view rest = std::string_view(*value).substr(kRangeUnit.size());
    std::int64_t length = 0;
    if (!rest.starts_with(kNoRange) || !countOf(rest.substr(kNoRange.size()), length)) return -1;
    return length;
}

// Whether a 206 holds exactly the bytes `range` asked for, of a resource of
// `length` bytes (-1: unknown).
bool servesExactly(const HttpResponse& response, const ByteRange& range, std::int64_t length) {
    const auto served = contentRangeOf(response);
    if (!served || served->first != range.first || isCoded(response)) return false;
    if (range.last >= 0 && served->last != range.last) return false;
    if (length >= 0 && served->length >= 0 && served->length != length) return false;
    return response.contentLength < 0 || response.contentLength == served->last - served->first + 1;
}

std::string rangeText(const ByteRange& range, std::int64_t length) {
    std::string text = std::string(kRangeUnit) + std::to_string(range.first) + "-";
    if (range.last >= 0) text += std::to_string(range.last);
    text += "/";
    if (length >= 0) text += std::to_string(length);
    return text;
}

RangeFailure statusFailure(const HttpResponse& response) {
    const int status = response.status;
    return RangeFailure{Error("indirme " + std::to_string(status)), transientStatus(status), retryAfterOf(response),
                        RangeTrouble::status, status};
}

}  // namespace

RangeFailure permanentFailure(Error error) { return RangeFailure{std::move(error), false, {}, RangeTrouble::other}; }

RangeFailure lineFailure(Error error) {
    const bool transient = transientTransport(error);
    return RangeFailure{std::move(error), transient, {}, RangeTrouble::line};
}

RangedRequest::RangedRequest(const Settings& settings, std::string_view url, const DownloadTiming& timing,
                             const Clock& clock, const std::function<void(const Error&)>& retrying)
    : settings_(settings), url_(url), timing_(timing), clock_(clock), retrying_(retrying),
      session_(HttpOptions{.timeout = timing.attempt, .caFile = settings.caFile, .offerGzip = false,
                           .stallTimeout = std::chrono::duration_cast<std::chrono::seconds>(timing.stall),
                           .proxies = settings.proxies ? settings.proxies->proxies : std::vector<std::string>{}}),
      wait_(timing.firstRetryWait) {}

bool RangedRequest::continueUnder(std::string validator) {
    if (validator.empty() || validator.starts_with(kWeakPrefix)) {
        forget();
        return false;
    }
    validator_ = std::move(validator);
    continuable_ = true;
    return true;
}

void RangedRequest::forget() {
    validator_.clear();
    continuable_ = false;
}

// A coded body's bytes are not the resource's: they cannot be continued.
void RangedRequest::adopt(const HttpResponse& response) {
    continuable_ = !isCoded(response);
    validator_ = continuable_ ? strongValidatorOf(response) : std::string();
}

RangeAnswer RangedRequest::get(std::optional<ByteRange> range, std::int64_t length) {
    HttpRequest request;
    if (range) request = HttpRequest{.range = *range, .ifRange = validator_};
    auto response = session_.get(url_, request);
    noteRoute(response);
    if (!response) {
        RangeAnswer answer;
        answer.failure = lineFailure(std::move(response.error()));
        return answer;
    }
    // The body closes when the answer's response goes, on every way out.
    return judge(std::move(*response), range, length);
}

RangeAnswer RangedRequest::judge(HttpResponse response, const std::optional<ByteRange>& range, std::int64_t length) {
    using Kind = RangeAnswer::Kind;
    const int status = response.status;
    RangeAnswer answer;
    if (status == 200) {
        // The whole resource from its first byte: a server that does not
        // serve ranges, or whose file changed since (If-Range), sends this.
        adopt(response);
        answer.kind = Kind::whole;
        answer.length = response.contentLength;
    } else if (range && status == 206 && servesExactly(response, *range, length)) {
        if (!continuable_) adopt(response);
        answer.kind = Kind::part;
        answer.length = contentRangeOf(response)->length;
    } else if (range && (status == 206 || status == 416 || status == 501)) {
        // The bytes on hand cannot be continued here: whoever goes on asks
        // for the whole resource.
        forget();
        const std::string text = status == 206 ? "Content-Range \"" + response.header("Content-Range").value_or("") +
                                                     "\" for " + rangeText(*range, length)
                                               : "a range was answered with status " + std::to_string(status);
        answer.kind = status == 416 ? Kind::unsatisfied : Kind::refused;
        answer.length = status == 416 ? unsatisfiedLengthOf(response) : -1;
        answer.failure = RangeFailure{Error(text), false, {}, RangeTrouble::refused, status};
        return answer;
    } else {
        answer.failure = statusFailure(response);
        return answer;
    }
    answer.response = std::move(response);
    return answer;
}

void RangedRequest::noteRoute(const Result<HttpResponse>& response) {
    if (settings_.proxies == nullptr) return;
    if (!response) {
        // Once, before any request is answered: the retries say the rest.
        if (!routed_ && !routeFailed_) recordRoute(*settings_.proxies, url_, 0, &response.error());
        routeFailed_ = true;
        return;
    }
    if (routed_ == response->proxyIndex) return;
    routed_ = response->proxyIndex;
    recordRoute(*settings_.proxies, url_, *routed_, nullptr);
}

std::optional<RangeFailure> RangedRequest::retrying(const std::function<std::optional<RangeFailure>()>& attempt) {
    for (;;) {
        auto failed = attempt();
        if (!failed || !failed->transient || !waitBeforeRetry(*failed)) return failed;
    }
}

void RangedRequest::progressed() {
    failingSince_.reset();
    wait_ = timing_.firstRetryWait;
}

bool RangedRequest::waitBeforeRetry(const RangeFailure& failure) {
    const auto now = clock_.now();
    // The budget counts from the first failure since the last new byte.
    if (!failingSince_) failingSince_ = now;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*failingSince_ + settings_.downloadRetryBudget - now);
    if (left <= 0ms) return false;
    // A server's Retry-After may lengthen the wait, never shorten it: "0"
    // would otherwise ask again at once, a new connection each time, for the
    // whole budget.
    const std::chrono::milliseconds asked = failure.retryAfter;
    const std::chrono::milliseconds pause = std::max(std::min(asked, timing_.longestRetryAfter), wait_);
    wait_ = std::min(wait_ * 2, timing_.longestRetryWait);
    if (retrying_) retrying_(failure.error);
    clock_.sleepFor(std::min(pause, left));
    return true;
}

std::expected<std::size_t, RangeFailure> RangeStream::read(std::span<char> buf) {
    if (at_ > range_.last || buf.empty()) return 0;
    std::size_t got = 0;
    auto failed = request_.retrying([&]() -> std::optional<RangeFailure> {
        if (!answer_) {
            if (auto refused = open()) return refused;
        }
        const auto left = static_cast<std::size_t>(range_.last - at_ + 1);
        auto n = answer_->body->read(buf.first(std::min(buf.size(), left)));
        if (!n || *n == 0) {
            answer_.reset();  // the next attempt asks afresh from `at_`
            return n ? RangeFailure{Error("a range ended early"), true, {}, RangeTrouble::line}
                     : lineFailure(std::move(n.error()));
        }
        at_ += static_cast<std::int64_t>(*n);
        got = *n;
        request_.progressed();
        return std::nullopt;
    });
    if (failed) return std::unexpected(std::move(*failed));
    // Read whole: the exchange closes, and the session may send the next.
    if (at_ > range_.last) answer_.reset();
    return got;
}

std::optional<RangeFailure> RangeStream::open() {
    const bool underValidator = !request_.validator().empty();
    RangeAnswer answer = request_.get(ByteRange{.first = at_, .last = range_.last}, length_);
    switch (answer.kind) {
        case RangeAnswer::Kind::part:
            answer_ = std::move(answer.response);
            return std::nullopt;
        case RangeAnswer::Kind::whole:
            return RangeFailure{Error("a range was answered with the whole file (200)"), false, {},
                                underValidator ? RangeTrouble::changed : RangeTrouble::ignored, 200};
        case RangeAnswer::Kind::unsatisfied:
        case RangeAnswer::Kind::refused:
        case RangeAnswer::Kind::failed:
            return std::move(answer.failure);
    }
    return answer.failure;
}

}  // namespace tarvo
