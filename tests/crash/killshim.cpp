// Preloaded into the launcher under test (and the archiver it starts): counts
// every call that changes the file system under the data directory or creates
// the temporary archive, and ends the process with SIGKILL just before call
// number K, as a power cut or a kill at that moment would.
//
// One counter is shared by all armed processes (a file mapped MAP_SHARED), so
// K numbers the calls of the launcher and of its archiver as one sequence.
//
// Environment:
//   TARVO_CRASH_COUNTER  file holding the shared counter (created by the caller)
//   TARVO_CRASH_AT       K; 0 or unset: count only
//   TARVO_CRASH_MODE     "window" or "bg": which launcher mode is armed; a
//                        launcher of the other mode (the updater that a window
//                        start spawns) runs unarmed, and so does the window
//                        process of the splash
//   TARVO_CRASH_LOG      optional: one line per counted call ("K pid call path")
//
// Calls that change nothing on disk (reads, stat, fsync and close under SIGKILL)
// are not counted: a kill before them leaves the same disk as a kill before the
// next counted call. Nor are the event log's ("events.jsonl" and the file
// before it): the log decides nothing that recovery reads, and the window's
// lines reach it whenever the window writes, which would make the sequence
// differ from run to run.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

enum class Role { inert, launcher, archiver };

Role role = Role::inert;
std::atomic<long>* counter = nullptr;
long killAt = 0;
int logFd = -1;
// Plain arrays: set by arm(), which may run before or after this file's
// dynamic initialisers.
char dataPrefix[4096];     // "$HOME/Library/Application Support/TARVO"
char archivePrefix[4096];  // "$TMPDIR/tarvo-payload-"
constexpr int kMaxFd = 4096;
std::atomic<bool> trackedFd[kMaxFd];  // launcher: descriptors open on counted paths

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::string readLink(const char* path) {
    char buf[4096];
    const ssize_t n = readlink(path, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The absolute path that (dirfd, path) names, without resolving symlinks.
std::string resolve(int dirfd, const char* path) {
    if (!path) return {};
    if (path[0] == '/') return path;
    std::string base;
    if (dirfd == AT_FDCWD) {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) base = cwd;
    } else {
        base = readLink(("/proc/self/fd/" + std::to_string(dirfd)).c_str());
    }
    return base + "/" + path;
}

bool inScope(const std::string& abs) {
    if (role == Role::archiver) return true;  // it only ever unpacks our archive
    if (abs.compare(0, strlen(archivePrefix), archivePrefix) == 0) return true;
    const size_t n = strlen(dataPrefix);
    if (n == 0 || abs.compare(0, n, dataPrefix) != 0 || (abs.size() != n && abs[n] != '/')) return false;
    return abs.compare(n, std::string::npos, "/events.jsonl") != 0 && abs.compare(n, std::string::npos, "/events.jsonl.1") != 0;
}

bool fdInScope(int fd) {
    if (role == Role::archiver) return fd > 2;  // not its diagnostics
    return fd >= 0 && fd < kMaxFd && trackedFd[fd].load();
}

void logLine(long k, const char* call, const std::string& what) {
    if (logFd < 0) return;
    char head[96];
    snprintf(head, sizeof head, "%ld %d %s ", k, static_cast<int>(getpid()), call);
    const std::string line = head + what + "\n";
    // Past the wrapper below, which would count this very write in the archiver.
    static auto realWrite = next<decltype(&::write)>("write");
    (void)!realWrite(logFd, line.data(), line.size());  // O_APPEND: whole lines
}

// One counted call: dies before it when its number is K.
void count(const char* call, const std::string& what) {
    if (role == Role::inert || !counter) return;
    const long k = counter->fetch_add(1) + 1;
    logLine(k, call, what);
    if (k != killAt) return;
    // The archiver dies with the launcher that waits for it, as both would in
    // a power cut; the launcher's own kill takes every thread with it.
    if (role == Role::archiver) kill(getppid(), SIGKILL);
    kill(getpid(), SIGKILL);
    pause();
}

void countPath(const char* call, int dirfd, const char* path) {
    if (role == Role::inert) return;
    const std::string abs = resolve(dirfd, path);
    if (inScope(abs)) count(call, abs);
}

void countFd(const char* call, int fd) {
    if (role != Role::inert && fdInScope(fd)) count(call, "fd " + std::to_string(fd));
}

bool mutatingOpen(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

void opened(int fd, int dirfd, const char* path, int flags) {
    if (role != Role::launcher || fd < 0 || fd >= kMaxFd) return;
    trackedFd[fd] = mutatingOpen(flags) && inScope(resolve(dirfd, path));
}

__attribute__((constructor)) void arm() {
    const char* counterFile = getenv("TARVO_CRASH_COUNTER");
    const char* home = getenv("HOME");
    if (!counterFile || !home) return;
    const std::string exe = baseName(readLink("/proc/self/exe"));
    Role armed;
    if (exe == "bsdtar") {
        // Only the archiver of an armed launcher: not that of an updater
        // which a window start spawned.
        if (!getenv("TARVO_CRASH_ARMED")) return;
        armed = Role::archiver;
    } else if (exe == "tarvo-launcher-test") {
        // The splash's window process runs the same program: it changes
        // nothing on disk, and the sequence is the flow's and its archiver's.
        if (getenv("TARVO_SPLASH_CHANNEL")) return;
        // Mode from the command line, as the launcher itself decides it.
        std::string cmdline;
        if (int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); fd >= 0) {
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) cmdline.assign(buf, static_cast<size_t>(n));
            ::close(fd);
        }
        const auto nul = cmdline.find('\0');
        const bool bg = nul != std::string::npos && cmdline.compare(nul + 1, 12, std::string("--bg-update\0", 12)) == 0;
        const char* mode = getenv("TARVO_CRASH_MODE");
        if (!mode || std::string(mode) != (bg ? "bg" : "window")) {
            unsetenv("TARVO_CRASH_ARMED");  // for what this unarmed launcher starts
            return;
        }
        setenv("TARVO_CRASH_ARMED", "1", 1);
        armed = Role::launcher;
    } else {
        return;
    }
    const int fd = ::open(counterFile, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* map = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    counter = static_cast<std::atomic<long>*>(map);
    if (const char* at = getenv("TARVO_CRASH_AT")) killAt = atol(at);
    if (const char* log = getenv("TARVO_CRASH_LOG")) logFd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    snprintf(dataPrefix, sizeof dataPrefix, "%s/Library/Application Support/TARVO", home);
    const char* tmp = getenv("TMPDIR");
    snprintf(archivePrefix, sizeof archivePrefix, "%s/tarvo-payload-", tmp && *tmp ? tmp : "/tmp");
    role = armed;
}

// One open of any form: counted when it may change the disk, its descriptor
// tracked when it names a counted path.
template <typename Open>
int countedOpen(const char* call, int dirfd, const char* path, int flags, Open doOpen) {
    if (mutatingOpen(flags)) countPath(call, dirfd, path);
    const int fd = doOpen();
    opened(fd, dirfd, path, flags);
    return fd;
}

}  // namespace

extern "C" {

#define NEXT(name) static auto real = next<decltype(&::name)>(#name)

// The mode argument is there only when the flags create a file; va_arg must
// run in the variadic wrapper itself.
#define MODE_ARG(flags)                                  \
    mode_t mode = 0;                                     \
    if ((flags) & (O_CREAT | O_TMPFILE)) {               \
        va_list ap;                                      \
        va_start(ap, flags);                             \
        mode = va_arg(ap, mode_t);                       \
        va_end(ap);                                      \
    }

int open(const char* path, int flags, ...) {
    NEXT(open);
    MODE_ARG(flags);
    return countedOpen("open", AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}
int open64(const char* path, int flags, ...) {
    NEXT(open64);
    MODE_ARG(flags);
    return countedOpen("open", AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}
int openat(int dirfd, const char* path, int flags, ...) {
    NEXT(openat);
    MODE_ARG(flags);
    return countedOpen("openat", dirfd, path, flags, [&] { return real(dirfd, path, flags, mode); });
}
int openat64(int dirfd, const char* path, int flags, ...) {
    NEXT(openat64);
    MODE_ARG(flags);
    return countedOpen("openat", dirfd, path, flags, [&] { return real(dirfd, path, flags, mode); });
}
int creat(const char* path, mode_t mode) {
    NEXT(creat);
    countPath("creat", AT_FDCWD, path);
    const int fd = real(path, mode);
    opened(fd, AT_FDCWD, path, O_CREAT | O_WRONLY);
    return fd;
}
int close(int fd) {
    NEXT(close);
    if (fd >= 0 && fd < kMaxFd) trackedFd[fd] = false;
    return real(fd);
}

int mkdir(const char* path, mode_t mode) {
    NEXT(mkdir);
    countPath("mkdir", AT_FDCWD, path);
    return real(path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
    NEXT(mkdirat);
    countPath("mkdirat", dirfd, path);
    return real(dirfd, path, mode);
}
int rmdir(const char* path) {
    NEXT(rmdir);
    countPath("rmdir", AT_FDCWD, path);
    return real(path);
}
int unlink(const char* path) {
    NEXT(unlink);
    countPath("unlink", AT_FDCWD, path);
    return real(path);
}
int unlinkat(int dirfd, const char* path, int flags) {
    NEXT(unlinkat);
    countPath("unlinkat", dirfd, path);
    return real(dirfd, path, flags);
}
int remove(const char* path) {
    NEXT(remove);
    countPath("remove", AT_FDCWD, path);
    return real(path);
}
int rename(const char* from, const char* to) {
    NEXT(rename);
    if (role != Role::inert && (inScope(resolve(AT_FDCWD, from)) || inScope(resolve(AT_FDCWD, to))))
        count("rename", resolve(AT_FDCWD, from) + " -> " + resolve(AT_FDCWD, to));
    return real(from, to);
}
int renameat(int fromfd, const char* from, int tofd, const char* to) {
    NEXT(renameat);
    if (role != Role::inert && (inScope(resolve(fromfd, from)) || inScope(resolve(tofd, to))))
        count("renameat", resolve(fromfd, from) + " -> " + resolve(tofd, to));
    return real(fromfd, from, tofd, to);
}
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
    NEXT(renameat2);
    if (role != Role::inert && (inScope(resolve(fromfd, from)) || inScope(resolve(tofd, to))))
        count("renameat2", resolve(fromfd, from) + " -> " + resolve(tofd, to));
    return real(fromfd, from, tofd, to, flags);
}
int link(const char* from, const char* to) {
    NEXT(link);
    countPath("link", AT_FDCWD, to);
    return real(from, to);
}
int symlink(const char* target, const char* path) {
    NEXT(symlink);
    countPath("symlink", AT_FDCWD, path);
    return real(target, path);
}
int chmod(const char* path, mode_t mode) {
    NEXT(chmod);
    countPath("chmod", AT_FDCWD, path);
    return real(path, mode);
}
int fchmod(int fd, mode_t mode) {
    NEXT(fchmod);
    countFd("fchmod", fd);
    return real(fd, mode);
}
int fchown(int fd, uid_t uid, gid_t gid) {
    NEXT(fchown);
    countFd("fchown", fd);
    return real(fd, uid, gid);
}
int lchown(const char* path, uid_t uid, gid_t gid) {
    NEXT(lchown);
    countPath("lchown", AT_FDCWD, path);
    return real(path, uid, gid);
}
int ftruncate(int fd, off_t length) {
    NEXT(ftruncate);
    countFd("ftruncate", fd);
    return real(fd, length);
}
int futimens(int fd, const struct timespec times[2]) {
    NEXT(futimens);
    countFd("futimens", fd);
    return real(fd, times);
}
int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
    NEXT(utimensat);
    countPath("utimensat", dirfd, path);
    return real(dirfd, path, times, flags);
}
int lutimes(const char* path, const struct timeval times[2]) {
    NEXT(lutimes);
    countPath("lutimes", AT_FDCWD, path);
    return real(path, times);
}
ssize_t write(int fd, const void* buf, size_t n) {
    NEXT(write);
    countFd("write", fd);
    return real(fd, buf, n);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    NEXT(pwrite);
    countFd("pwrite", fd);
    return real(fd, buf, n, off);
}
ssize_t writev(int fd, const struct iovec* iov, int cnt) {
    NEXT(writev);
    countFd("writev", fd);
    return real(fd, iov, cnt);
}

}  // extern "C"
