// An HTTPS server on 127.0.0.1 with the test CA's certificate, in process, so
// that a test decides every byte of a response: wrong statuses, missing
// headers, gzip bodies, redirects, bodies that break off or never end.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace tarvo::test {

class HttpsServer {
public:
    HttpsServer()
        : server_(TARVO_TEST_PKI "/server.pem", TARVO_TEST_PKI "/server.key") {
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

// For servers on a fixed port: take the port over from connections of an
// earlier server (nginx included) still in TIME_WAIT, as nginx itself does
// (SO_REUSEADDR), and never share it with a live listener. httplib's default,
// SO_REUSEPORT alone, does neither: for a minute after a test, the next server
// on that port, in-process or nginx, could not bind.
inline void reuseAddress(httplib::Server& server) {
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

// `data` gzip-coded (RFC 1952), as a server sends it with Content-Encoding: gzip.
std::string gzip(std::string_view data);

}  // namespace tarvo::test
