// Linux forms of the calls in posix/os.h.
#include "posix/os.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tarvo::os {

int renameExclusive(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return -1;
    // A file system without RENAME_NOREPLACE: check, then rename. Only the
    // holder of the update lock renames these directories, so the window
    // between the two calls is not contended.
    struct stat st;
    if (::lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from, to);
}

int syncFileSystem(int fd) { return ::syncfs(fd); }

int flushFile(int fd) { return ::fsync(fd); }

int pipeCloexec(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

int socketPairCloexec(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }

// The signal comes when the thread that started us ends, not the process:
// the caller's contract (os.h) says which thread that is.
void endWithParent() { (void)::prctl(PR_SET_PDEATHSIG, SIGKILL); }

int copyFileData(int in, int out, long long size) {
    // A reflink costs neither time nor space, where the file system has them.
    if (::ioctl(out, FICLONE, in) == 0) return 0;
    long long left = size;
    while (left > 0) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && left == size && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
            break;  // not between these files: read and write below
        if (n < 0) return -1;
        if (n == 0) return 0;  // the file got shorter; the caller's digest tells
        left -= n;
    }
    if (left == 0) return 0;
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

std::string executablePath() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<std::size_t>(n));
}

long long processIoCount(int pid) {
    // rchar and wchar count every byte passed to read and write calls, pipes
    // and caches included, so they move with any work an archiver does; a
    // stopped or hung one leaves them still. The kernel adds a reaped child's
    // counts to its parent's.
    char path[64];
    ::snprintf(path, sizeof path, "/proc/%d/io", pid);
    FILE* f = ::fopen(path, "re");
    if (f == nullptr) return -1;
    long long sum = 0;
    int found = 0;
    char line[128];
    while (::fgets(line, sizeof line, f) != nullptr) {
        long long value = 0;
        if (::sscanf(line, "rchar: %lld", &value) == 1 || ::sscanf(line, "wchar: %lld", &value) == 1) {
            sum += value;
            ++found;
        }
    }
    ::fclose(f);
    return found == 2 ? sum : -1;
}

// sigdescr_np, unlike strsignal, is thread-safe.
const char* signalDescription(int sig) { return ::sigdescr_np(sig); }

}  // namespace tarvo::os
