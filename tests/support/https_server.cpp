/*
 * Runs HTTP servers on loopback inside the test process and produces the compressed bodies,
 * digests and signatures that tests serve through them. A LoopbackServer is ready once its
 * constructor returns: its own thread listens and notes each request under a mutex, and
 * takeRequests() empties that record from the test's side. Stall is the meeting point between a
 * serving thread, which waits in it, and the test, which lets it go. RawHttpServer works on bare
 * sockets with a single thread that accepts, reads, sends its fixed bytes and then waits in the
 * stall.
 */
#include "https_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "base64.h"
#include "platform/crypto.h"
#include "test_support.h"
#include "posix/unique_fd.h"

namespace tarvo::test {

std::vector<std::string> targets(const std::vector<SeenRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.target);
    return out;
}

// Socket options and the recording handler are set before binding and listening, so they hold for
// the listening socket and for the very first request.
LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server, std::string scheme, int port)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
    if (!server_->is_valid()) throw std::runtime_error("test server certificate not usable");
    // cpp-httplib listens with SO_REUSEPORT alone. That lets a second server
    // share a fixed port while the first still listens, and the connections it
    // leaves in TIME_WAIT then keep servers that use SO_REUSEADDR (nginx, the
    // next test) off that port for a minute. Plain SO_REUSEADDR has neither problem.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.target, req.headers});
        // Unhandled passes the request on to normal routing, so the test's own routes still answer
        // it.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ < 0) throw std::runtime_error("no free loopback port");
    } else {
        // Attempts 0 to 299 each sleep 50 ms after failing, 15 s in all; when attempt 300 fails
        // too, the loop gives up.
        for (int attempt = 0; !server_->bind_to_port("127.0.0.1", port); ++attempt) {
            if (attempt == 300) {
                std::system(("ss -tanp state all '( sport = :" + std::to_string(port) + " )'").c_str());
                throw std::runtime_error("port " + std::to_string(port) + " taken");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        port_ = port;
    }
    // Starts last, when port_ is final. The wait below keeps the constructor from returning before
    // the server runs.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
    // stop() makes listen_after_bind() return, so the join can end. The thread uses this object
    // and must be gone before the members are destroyed.
    server_->stop();
    thread_.join();
}

std::string LoopbackServer::url(std::string_view path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<SeenRequest> LoopbackServer::takeRequests() {
    std::lock_guard lock(mu_);
    // Taking and emptying happen under one lock, so no request is lost or handed out twice.
    return std::exchange(seen_, {});
}

HttpsServer::HttpsServer(int port)
    : LoopbackServer(std::make_unique<httplib::SSLServer>(TARVO_TEST_PKI "/server.pem", TARVO_TEST_PKI "/server.key"),
                     "https", port) {}

HttpServer::HttpServer() : LoopbackServer(std::make_unique<httplib::Server>(), "http", 0) {}

std::string rawSignature(std::string_view body) {
    // The key file is read once, at the first call.
    static const std::string pem = readText(TARVO_TEST_PKI "/test-only-signing.pem");
    auto sig = ed25519Sign(pem, body);
    if (!sig) throw std::runtime_error(sig.error().message());
    return *sig;
}

std::string sign(std::string_view body) {
    // 64 signature bytes are 512 bits, at 6 bits a character 86 characters without padding.
    return b64Encode(rawSignature(body), B64Alphabet::urlSafe, B64Padding::forbidden);
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    auto digest = h.finish();
    if (!digest) throw std::runtime_error(digest.error().message());
    return toHex(*digest);
}

std::string gzip(std::string_view data) {
    z_stream z{};
    // 16 + MAX_WBITS: a gzip wrapper rather than zlib's own.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound() gives the worst case for this stream's settings, so a single Z_FINISH call
    // has room to complete. It needs the initialized stream.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    return out;
}

std::string gzipRepeated(std::string_view piece, std::size_t times) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out;
    std::array<char, 65536> buf;
    // A full buffer may mean that more output is waiting, so deflate is called again until it
    // leaves room. When finishing, only Z_STREAM_END ends the loop.
    auto pump = [&](int flush) {
        int rc = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf.data());
            z.avail_out = static_cast<uInt>(buf.size());
            rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate");
            out.append(buf.data(), buf.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    };
    for (std::size_t i = 0; i < times; ++i) {
        // Points back at the same piece on every turn, so the input never takes more memory than
        // one piece.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        z.avail_in = static_cast<uInt>(piece.size());
        pump(Z_NO_FLUSH);
    }
    // Writes out what deflate still holds, then the gzip trailer. With `times` 0 this alone yields
    // a valid gzip of nothing.
    pump(Z_FINISH);
    deflateEnd(&z);
    return out;
}

void Stall::hold() {
    std::unique_lock lock(mu_);
    // Returns at once if release() came first, and wakeups without a release are ignored.
    // released_ is never reset, so later holds do not wait either.
    cv_.wait_for(lock, longest_, [this] { return released_; });
    ended_ = true;
}

void Stall::release() {
    {
        // Set under the mutex so that a thread about to wait cannot miss the change.
        std::lock_guard lock(mu_);
        released_ = true;
    }
    cv_.notify_all();
}

bool Stall::ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

void Stall::respond(const std::shared_ptr<Stall>& stall, int status, httplib::Response& res) {
    res.status = status;
    // Owned by the provider: the server's thread may still hold it after the
    // test's frame is gone.
    res.set_chunked_content_provider("text/plain", [stall](std::size_t, httplib::DataSink& sink) {
        stall->hold();
        sink.done();
        return true;
    });
}

RawHttpServer::RawHttpServer(std::string bytes, std::shared_ptr<Stall> stall)
    : bytes_(std::move(bytes)), stall_(std::move(stall)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_) throw std::runtime_error("socket");
    // The port stays 0, so the kernel picks a free one, which getsockname() then reads back into
    // `addr`.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("bind");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
    // Set before the wakeups below, so the thread sees it when it next tests its loop condition.
    // It may be blocked in accept4() or in the stall, hence both calls.
    stopping_ = true;
    // Wakes the blocked accept().
    ::shutdown(listener_.get(), SHUT_RDWR);
    stall_->release();
    thread_.join();
}

void RawHttpServer::serve() {
    while (!stopping_) {
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // The request up to its blank line; what it asks does not matter.
        std::string request;
        std::array<char, 4096> buf;
        // Searches everything received so far, because the blank line can be split between two
        // reads.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(conn.get(), buf.data(), buf.size(), 0);
            if (n <= 0) break;
            request.append(buf.data(), static_cast<std::size_t>(n));
        }
        for (std::string_view rest = bytes_; !rest.empty();) {
            // send() may take only part of the bytes. MSG_NOSIGNAL turns a client that has gone
            // into an error instead of a SIGPIPE that would end the test process.
            const ssize_t n = ::send(conn.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        stall_->hold();
    }
}

}  // namespace tarvo::test
