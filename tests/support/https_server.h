// An HTTPS server on 127.0.0.1 with the test CA's certificate, in process, so
// that a test decides every byte of a response: wrong statuses, missing
// headers, gzip bodies, redirects, bodies that break off, stall or never end.
// Plain HTTP servers beside it for redirects between the schemes and for
// responses written byte by byte.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "posix/unique_fd.h"

namespace tarvo::test {

// cpp-httplib listens with SO_REUSEPORT alone. That lets a second server share
// a fixed port while the first still listens, and the connections it leaves
// in TIME_WAIT then keep servers that use SO_REUSEADDR (nginx, the next test)
// off that port for a minute. Plain SO_REUSEADDR has neither problem.
inline void reuseAddress(httplib::Server& server) {
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

// A server on 127.0.0.1 at a port of its own, answering on its own thread
// until it is destroyed.
template <class Server>
class LoopbackServer {
public:
    template <class... Args>
    explicit LoopbackServer(std::string_view scheme, Args&&... args)
        : server_(std::forward<Args>(args)...), scheme_(scheme) {
        reuseAddress(server_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& routes() { return server_; }
    int port() const { return port_; }
    std::string url(std::string_view path) const {
        return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    Server server_;
    std::string scheme_;
    int port_ = 0;
    std::thread thread_;
};

// cpp-httplib gzips bodies of text-like types (text/*, application/json, ...)
// itself when the client offers gzip; a test that must decide the bytes on
// the wire uses another type, such as application/octet-stream.
class HttpsServer : public LoopbackServer<httplib::SSLServer> {
public:
    HttpsServer() : LoopbackServer("https", TARVO_TEST_PKI "/server.pem", TARVO_TEST_PKI "/server.key") {}
};

// Plain HTTP, for redirects from one scheme to the other.
class HttpServer : public LoopbackServer<httplib::Server> {
public:
    HttpServer() : LoopbackServer("http") {}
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
