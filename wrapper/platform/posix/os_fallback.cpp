// Plain POSIX forms of the calls in posix/os.h, for systems without a backend
// of their own for them. Linux builds compile this file too, without linking
// it, so that it cannot rot unseen.
#include "posix/os.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvo::os {

int renameExclusive(const char* from, const char* to) {
    // Check, then rename: only the holder of the update lock renames these
    // directories, so the window between the two calls is not contended.
    struct stat st;
    if (::lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from, to);
}

int syncFileSystem(int) {
    // POSIX has no per-file-system flush; sync(2) flushes them all, which
    // gives the same guarantee at a higher price.
    ::sync();
    return 0;
}

int flushFile(int fd) { return ::fsync(fd); }

namespace {

// Marks both ends of a new pair close-on-exec, closing them when it cannot.
// Not atomic: a program started by another thread between the pair's making
// and this could inherit an end. Our starts happen on one thread at a time.
int closeOnExec(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
            const int err = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            errno = err;
            return -1;
        }
    }
    return 0;
}

}  // namespace

int pipeCloexec(int fds[2]) {
    if (::pipe(fds) != 0) return -1;
    return closeOnExec(fds);
}

int socketPairCloexec(int fds[2]) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    return closeOnExec(fds);
}

void endWithParent() {
    // POSIX has no parent-death notice: the window process ends when its
    // reader sees the channel's end, which the launcher's death closes.
}

int copyFileData(int in, int out, long long) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? 0 : -1;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return -1;
            done += w;
        }
    }
}

std::string executablePath() { return ""; }

long long processIoCount(int) { return -1; }

const char* signalDescription(int) { return nullptr; }

}  // namespace tarvo::os
