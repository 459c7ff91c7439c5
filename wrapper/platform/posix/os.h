// The few calls whose best form is not POSIX, for the POSIX backends.
//
// Linux: linux/os_linux.cpp (renameat2, syncfs, pipe2, prctl, /proc). Other POSIX
// systems: posix/os_fallback.cpp, plain POSIX where it can do the job; the
// macOS forms (renamex_np, F_FULLFSYNC, _NSGetExecutablePath) are mapped in
// docs/macos.md. Thread-safe; each call is one system call or two.
#pragma once

#include <string>

namespace tarvo::os {

// rename(2) that fails with EEXIST rather than replace anything at `to`.
// Returns 0, or -1 with errno set.
int renameExclusive(const char* from, const char* to);

// Flushes everything written to the file system that holds the open file `fd`
// to the disk. Returns 0, or -1 with errno set.
int syncFileSystem(int fd);

// Flushes the open file or directory `fd` to the disk itself: its bytes, or a
// directory's names, and what the system needs to find them again. Linux: fsync(2)
// (which reaches the disk's own cache). Returns 0, or -1 with errno set.
int flushFile(int fd);

// pipe(2) whose two ends are close-on-exec from the start, so that a program
// started by another thread meanwhile inherits neither. Returns 0, or -1 with
// errno set.
int pipeCloexec(int fds[2]);

// socketpair(2) of two connected stream sockets (AF_UNIX) whose ends are
// close-on-exec from the start, as pipeCloexec. Returns 0, or -1 with errno set.
int socketPairCloexec(int fds[2]);

// Makes this process end (SIGKILL) when the thread that started it ends,
// however it ends: a window process must not outlive its launcher. Called
// once, by the child, before its own work; the launcher's main thread started
// it and lives as long as the launcher. Linux: a parent-death signal. A
// system without one (the fallback) leaves the child to notice the end of
// its channel. Cannot fail in a way the caller could mend: no result.
void endWithParent();

// Copies `size` bytes from the start of the open file `in` into the empty open
// file `out`: a reflink of the whole file where the file system has them
// (Linux: FICLONE), else a copy in the kernel (copy_file_range), else reads
// and writes. Returns 0, or -1 with errno set.
int copyFileData(int in, int out, long long size);

// The absolute path of the running program file, or "" when the system cannot tell.
std::string executablePath();

// A count that grows while process `pid`, a child of ours, reads or writes:
// the bytes it has passed to reads and writes so far, its reaped children's
// included. -1 when the system does not tell. The value means nothing but
// whether it moved.
long long processIoCount(int pid);

// The system's description of signal `sig` ("Killed"), or nullptr when it has none.
const char* signalDescription(int sig);

}  // namespace tarvo::os
