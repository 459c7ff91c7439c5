// HTTPS GET with the transport policy of the update service client.
//
// A session keeps one client and the connections it opened, so that a
// sequence of requests to one server (the ranges of a download, its retries)
// goes over one connection where the server keeps it open; nothing else is
// shared: no cookies, no cache. httpGet is a session of one request. The
// whole-request time-out bounds each request from connecting to the last byte
// of its body. Redirects are followed (at most 10): from an https URL only to
// https, from an http URL to http and https, never to another scheme. Server
// certificates are checked against the system's trusted roots, or only
// against `caFile` when it is set. gzip is offered only where the options say
// so; a body that arrives gzip-coded all the same is handed over decoded, a
// piece at a time, so that memory stays bounded however far it decodes; a
// body in another coding, in several, or cut short in its coding fails to
// read.
//
//
// Proxies: where the options name none, libcurl's environment variables
// decide (https_proxy, no_proxy and the rest). Where they name some, they are
// tried in the order given, kDirect among them meaning no proxy: a proxy
// that refuses the connection, cannot be found, answers 502 or 503 itself, or
// has not answered within a few seconds (the connection and its answer to
// CONNECT) is left for the next one, and the last one's failure or answer
// stands; the last one has the whole time-out. An error never shows a
// proxy's user name or password, though curl's own words quote its URL. A
// proxy that asks for a sign-in (407) is offered every scheme that libcurl has
// here (Basic, Digest, NTLM, Negotiate) with the credentials of its URL or
// variable; a 407 that none of them satisfy fails the request with
// TransportFailure::proxySignInRefused, whatever proxies remain.
//
// Threads: a session belongs to one thread at a time, and so do its
// responses; separate sessions may run on separate threads. Backend:
// http_curl.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "ascii.h"  // header names and codings compare by ASCII case
#include "error.h"

namespace tarvo {

// Errors of the transport keep the client library's own code (curl's CURLcode
// here) in transportCategory(), beside its text, so that callers and tests
// compare codes, never the library's English. The failures that callers act
// on are named as conditions, whatever the backend's codes:
//     error.code() == TransportFailure::timedOut
enum class TransportFailure {
    timedOut = 1,     // the whole-request time-out passed
    couldNotConnect,  // refused, unreachable, the name unresolved
    connectionLost,   // reset, or closed before the body was complete
    tlsFailed,        // the handshake or the server's certificate
    schemeRefused,    // a URL or redirect to a scheme that is not allowed
    tooManyRedirects,
    badContentCoding,  // a coding not offered, or a body cut inside its coding
    proxySignInRefused,  // a proxy's 407 that no credentials satisfied
};
const std::error_category& transportCategory();         // the backend's codes
const std::error_category& transportFailureCategory();  // the conditions above
std::error_condition make_error_condition(TransportFailure failure);

struct HttpOptions {
    std::chrono::milliseconds timeout;  // each request, body included
    std::string_view caFile;            // empty: the system's trusted roots
    // Whether gzip is offered (Accept-Encoding). A body that is compressed
    // already gains nothing from it, and a range of a body coded on the way
    // counts coded bytes, which another response cannot continue.
    bool offerGzip = false;
    // When not zero: a request fails with TransportFailure::timedOut once no
    // byte has arrived for this long, whatever the whole-request time-out
    // still allows (a line that has gone quiet).
    std::chrono::seconds stallTimeout{0};
    // The proxies to try, in order: URLs ("http://[user:password@]host:port",
    // socks5:// and the like) or kDirect. Empty: the environment's, as
    // libcurl reads it.
    std::vector<std::string> proxies = {};
};

// In HttpOptions::proxies: no proxy.
inline constexpr std::string_view kDirect = "DIRECT";

// Bytes of the resource from `first` to `last`, both included and counted
// from its first byte; `last` -1: to its end ("bytes=first-").
struct ByteRange {
    std::int64_t first = 0;
    std::int64_t last = -1;
};

struct HttpRequest {
    std::optional<ByteRange> range;
    // Sent as If-Range with `range` when not empty: the validator (an ETag or
    // a Last-Modified date, as the server gave it) under which the bytes
    // before the range were received. Must hold no line breaks.
    std::string ifRange = {};
};

// The response body as a pull stream, and the header fields of the final
// response (after redirects). Destroying it closes the exchange; it is the
// only way to close it, so it happens exactly once.
class HttpBody {
public:
    virtual ~HttpBody() = default;
    // Blocks until at least one byte is available, the body has ended or the
    // exchange has failed (connection lost, time-out, body shorter than
    // announced). Returns the count placed in `buf`; 0 means the end of the
    // body (for a non-empty `buf`). An error is the client's, unchanged.
    virtual Result<std::size_t> read(std::span<char> buf) = 0;
    // The first value of the header field `name`, whatever the letter case
    // of either name (ASCII only, never by the locale); trailers, interim 1xx
    // responses and the redirects followed are not looked at.
    virtual std::optional<std::string> header(std::string_view name) const = 0;
    // The final response's Retry-After in seconds, in either of its forms
    // (a count, or an HTTP date: the seconds from now to it). 0 when there is
    // none or it says 0; negative for a date in the past.
    virtual std::chrono::seconds retryAfter() const = 0;
};

struct HttpResponse {
    int status = 0;
    // The announced length in bytes; -1 when none is announced or the body
    // arrives content-coded (its decoded length is then unknown).
    std::int64_t contentLength = -1;
    std::unique_ptr<HttpBody> body;  // never null on success
    // Which of HttpOptions::proxies carried it (0 when the options name none).
    std::size_t proxyIndex = 0;

    // As HttpBody::header and HttpBody::retryAfter, while `body` is held.
    std::optional<std::string> header(std::string_view name) const { return body->header(name); }
    std::chrono::seconds retryAfter() const { return body->retryAfter(); }
};

// One client for a sequence of requests: a connection that the server keeps
// open is used again by the next request. One request at a time: a response
// must be destroyed before the session's next get(), which fails otherwise.
// A response may outlive its session.
class HttpSession {
public:
    explicit HttpSession(const HttpOptions& options);
    ~HttpSession();
    HttpSession(HttpSession&&) noexcept;
    HttpSession& operator=(HttpSession&&) noexcept;

    // Sends GET `url` (with `request`'s range) and returns as soon as the
    // final response's header block is complete (interim 1xx responses and
    // the redirects that are followed are not final), without waiting for
    // any of its body: status and headers are known then, the body is pulled
    // through `body`. Fails with the client's own error text and code
    // (transportCategory) when the URL is unusable, the connection or TLS
    // fails, there are too many redirects, a redirect leads to a scheme it
    // may not (see above), or the time-out passes before the header block is
    // complete. A range is asked for, never checked: the caller judges the
    // status and Content-Range that come back.
    Result<HttpResponse> get(std::string_view url, const HttpRequest& request = {});

    struct State;  // the backend's

private:
    std::shared_ptr<State> state_;
};

// One request in a session of its own.
Result<HttpResponse> httpGet(std::string_view url, const HttpOptions& options);

}  // namespace tarvo

template <>
struct std::is_error_condition_enum<tarvo::TransportFailure> : std::true_type {};
