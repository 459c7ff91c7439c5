// A line that breaks once, for scripts/bench: cut_proxy PORT UPSTREAM_PORT CUT_BYTES.
// Relays TCP connections from 127.0.0.1:PORT to 127.0.0.1:UPSTREAM_PORT (TLS
// passes through untouched) and closes the first connection once CUT_BYTES
// have gone from the server to the client; later connections are relayed
// whole. Prints "ready" once it listens; runs until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Relays until either side ends, or `cut` bytes (-1: no limit) have reached the client.
void relay(int client, int upstreamPort, long long cut) {
    const int server = connectTo(upstreamPort);
    if (server >= 0) {
        std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
        std::array<char, 65536> buf;
        long long toClient = 0;
        for (bool open = true; open;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) break;
            for (int i = 0; i < 2 && open; ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                std::size_t room = buf.size();
                if (i == 1 && cut >= 0) room = static_cast<std::size_t>(std::min<long long>(room, cut - toClient));
                const ssize_t n = ::recv(fds[i].fd, buf.data(), room, 0);
                if (n <= 0 || !sendAll(fds[1 - i].fd, buf.data(), static_cast<std::size_t>(n))) {
                    open = false;
                    break;
                }
                if (i == 1) {
                    toClient += n;
                    if (cut >= 0 && toClient >= cut) open = false;  // the line breaks here
                }
            }
        }
        ::close(server);
    }
    ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: cut_proxy PORT UPSTREAM_PORT CUT_BYTES\n", stderr);
        return 2;
    }
    const int port = std::atoi(argv[1]), upstream = std::atoi(argv[2]);
    const long long cut = std::atoll(argv[3]);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
        std::perror("cut_proxy: listen");
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    for (bool first = true;; first = false) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::thread(relay, client, upstream, first ? cut : -1).detach();
    }
}
