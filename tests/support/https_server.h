// An HTTPS server on 127.0.0.1 with the test CA's certificate, in process, so
// that a test decides every byte of a response: wrong statuses, missing
// headers, gzip bodies, redirects, bodies that break off or never end.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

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

class HttpsServer {
public:
    HttpsServer()
        : server_(TARVO_TEST_PKI "/server.pem", TARVO_TEST_PKI "/server.key") {
        reuseAddress(server_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HttpsServer() {
        server_.stop();
        thread_.join();
    }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    httplib::Server& routes() { return server_; }
    int port() const { return port_; }
    std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    httplib::SSLServer server_;
    int port_ = 0;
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

}  // namespace tarvo::test
