// The test HTTPS server: 127.0.0.1 with the test CA's certificate, in process,
// so that a test decides every byte of a response (wrong statuses, missing
// headers, gzip bodies, redirects, bodies that break off, stall or never end)
// and sees every request that reached it. Its plain HTTP twin serves
// redirects between the schemes; RawHttpServer writes responses byte by byte.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "posix/unique_fd.h"

namespace tarvo::test {

// One request as it reached the server, before any route answered it.
struct SeenRequest {
    std::string method;
    std::string target;        // as on the request line: the path with its query
    httplib::Headers headers;  // names compare without regard to case; repeats kept
};
// The targets of `requests`, in their order.
std::vector<std::string> targets(const std::vector<SeenRequest>& requests);

// A server on 127.0.0.1 answering on a thread of its own until it is
// destroyed. Routes are added through routes() before the requests that need
// them; the pre-routing handler is the server's own (it keeps the record).
class LoopbackServer {
public:
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& routes() { return *server_; }
    int port() const { return port_; }
    std::string url(std::string_view path) const;

    // The requests that arrived since the last call (at the first call: since
    // the server started), in the order they arrived. Any thread.
    std::vector<SeenRequest> takeRequests();

protected:
    // `port` 0: a free port of its own. A fixed port may still be held for a
    // moment by the server of an earlier test: binding is retried for 15 s,
    // then the port's holders are printed and the constructor throws.
    LoopbackServer(std::unique_ptr<httplib::Server> server, std::string scheme, int port);

private:
    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    int port_ = 0;
    std::mutex mu_;
    std::vector<SeenRequest> seen_;
    std::thread thread_;
};

// cpp-httplib gzips bodies of text-like types (text/*, application/json, ...)
// itself when the client offers gzip; a test that must decide the bytes on
// the wire uses another type, such as application/octet-stream.
class HttpsServer : public LoopbackServer {
public:
    // At a free port of its own, or at `port` (the test settings' port, for
    // tests that run alone).
    explicit HttpsServer(int port = 0);
};

// Plain HTTP, for redirects from one scheme to the other.
class HttpServer : public LoopbackServer {
public:
    HttpServer();
};

// Holds a response open: the server's thread waits in hold() until the test
// calls release(). ended() tells whether the server had already let go, so a
// test can show that a client returned while the connection was still open,
// without measuring time. A hold also ends by itself after `longest`, so that
// a client that does wait for the end keeps the test for that long only.
class Stall {
public:
    explicit Stall(std::chrono::seconds longest = std::chrono::seconds(20)) : longest_(longest) {}
    // Server thread.
    void hold();
    // Test thread.
    void release();
    bool ended() const;

    // Answers with `status` and its headers at once, then a chunked body that
    // ends, empty, only when the hold ends.
    static void respond(const std::shared_ptr<Stall>& stall, int status, httplib::Response& res);

private:
    std::chrono::seconds longest_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false, ended_ = false;
};

// A plain HTTP server on 127.0.0.1 that answers every request with `bytes`
// exactly as given (for what cpp-httplib cannot send, such as interim 1xx
// responses) and then holds the connection open in `stall`. One connection at
// a time; the destructor releases the stall.
class RawHttpServer {
public:
    RawHttpServer(std::string bytes, std::shared_ptr<Stall> stall);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    void serve();

    std::string bytes_;
    std::shared_ptr<Stall> stall_;
    UniqueFd listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The Ed25519 signature of `body` under the test build's signing key
// (test-pki/test-only-signing.pem): the 64 raw bytes, and the header value an
// update service sends (URL-safe Base64, unpadded).
std::string rawSignature(std::string_view body);
std::string sign(std::string_view body);
// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// `data` gzip-coded (RFC 1952), as a server sends it with Content-Encoding: gzip.
std::string gzip(std::string_view data);
// `piece` repeated `times` times, gzip-coded, without the decoded bytes ever
// being in memory at once: a small body that decodes to a huge one.
std::string gzipRepeated(std::string_view piece, std::size_t times);

}  // namespace tarvo::test
