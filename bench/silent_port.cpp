// An update service that never answers, for scripts/bench: silent_port PORT
// listens on 127.0.0.1:PORT and never accepts, so the system completes every
// connection and a TLS handshake waits for ever, as behind a dead proxy or a
// captive portal. Prints "listening" once ready; runs until killed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: silent_port PORT\n", stderr);
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        std::perror("silent_port");
        return 1;
    }
    std::puts("listening");
    std::fflush(stdout);
    for (;;) ::pause();
}
