// HTTPS GET with the transport policy of the update service client.
//
// One exchange per call, nothing shared between calls: no connection reuse,
// no cookies, no cache. The whole-request time-out bounds everything from
// connecting to the last byte of the body. Redirects are followed (at most
// 10): from an https URL only to https, from an http URL to http and https,
// never to another scheme. Server certificates are checked against the
// system's trusted roots, or only against `caFile` when it is set. gzip is
// offered and the body is handed over decoded, a piece at a time, so that
// memory stays bounded however far it decodes; a body in another coding, in
// several, or cut short in its coding fails to read.
//
// Threads: an exchange belongs to the thread that uses it; separate exchanges
// may run on separate threads. Backend: http_curl.cpp.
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
#include <utility>
#include <vector>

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
};
const std::error_category& transportCategory();         // the backend's codes
const std::error_category& transportFailureCategory();  // the conditions above
std::error_condition make_error_condition(TransportFailure failure);

struct HttpOptions {
    std::chrono::milliseconds timeout;  // whole request, body included
    std::string_view caFile;            // empty: the system's trusted roots
    // Header fields sent with the request (e.g. Range), in this order, beside
    // the client's own. Names and values must hold no line breaks.
    std::vector<std::pair<std::string, std::string>> headers = {};
    // When not zero: the exchange fails with TransportFailure::timedOut once
    // no byte has arrived for this long, whatever the whole-request time-out
    // still allows (a line that has gone quiet).
    std::chrono::seconds stallTimeout{0};
};

// The header fields of the final response (after redirects), in arrival order.
class HttpHeaders {
public:
    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // The first value of `name`, whatever the letter case of either name.
    std::optional<std::string> get(std::string_view name) const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// The response body as a pull stream. Destroying it closes the exchange; it is
// the only way to close it, so it happens exactly once.
class HttpBody {
public:
    virtual ~HttpBody() = default;
    // Blocks until at least one byte is available, the body has ended or the
    // exchange has failed (connection lost, time-out, body shorter than
    // announced). Returns the count placed in `buf`; 0 means the end of the
    // body (for a non-empty `buf`). An error is the client's, unchanged.
    virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

struct HttpResponse {
    int status = 0;
    // The announced length in bytes; -1 when none is announced or the body
    // arrives content-coded (its decoded length is then unknown).
    std::int64_t contentLength = -1;
    HttpHeaders headers;
    std::unique_ptr<HttpBody> body;  // never null on success
};

// Sends GET `url` and returns as soon as the final response's header block is
// complete (interim 1xx responses and the redirects that are followed are not
// final), without waiting for any of its body: status and headers are known
// then, the body is pulled through `body`. Fails with the client's own error
// text and code (transportCategory) when the URL is unusable, the connection
// or TLS fails, there are too many redirects, a redirect leads to a scheme it
// may not (see above), or the time-out passes before the header block is
// complete.
Result<HttpResponse> httpGet(std::string_view url, const HttpOptions& options);

// Whether `a` and `b` are equal when ASCII letters are folded, as header names
// and content codings compare: never by the process's locale, under which
// (Turkish) "I" does not fold to "i".
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace tarvo

template <>
struct std::is_error_condition_enum<tarvo::TransportFailure> : std::true_type {};
