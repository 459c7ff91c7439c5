// POSIX backend of the file-system operations.
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "posix/os.h"
#include "posix/unique_fd.h"

namespace tarvo {

namespace {

std::string quoted(std::string_view op, const std::string& path) {
    return std::string(op) + " " + path;
}

// Names an atomic write draws before giving up: its name is the target's own
// plus a random number, so a clash means a writer of the same file.
constexpr int kAtomicWriteNames = 17;

struct CreatedFile {
    UniqueFd fd;
    std::string path;
};

// A file created new as `base` + a random number + `suffix`, never one that
// stood there before (another name is drawn, at most `attempts` times), with
// `mode` less the umask. Held under its writer's exclusive lock, so that a
// sweep of abandoned files (removeAbandoned) never takes one that is still
// being written. Fails with "open <path>: <strerror>".
Result<CreatedFile> createLocked(const std::string& base, std::string_view suffix, unsigned mode, int attempts) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::string path = base + std::to_string(rng()) + std::string(suffix);
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd) {
            // A sweep may come between the creation and the lock, and take
            // the file while it is not yet locked (or hold its own lock on it
            // at this moment): then the name no longer leads to this file, and
            // another is made.
            const bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
            // A file system without locks: no sweep can take it either.
            if (!locked && errno != EWOULDBLOCK) return CreatedFile{std::move(fd), std::move(path)};
            struct stat mine, named;
            if (locked && ::fstat(fd.get(), &mine) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
                return CreatedFile{std::move(fd), std::move(path)};
            if (!locked) ::unlink(path.c_str());  // the sweep holds it and is about to remove it
            continue;
        }
        if (errno != EEXIST) return failErrno(quoted("open", path), errno);
    }
    return failErrno(quoted("open", base + "*" + std::string(suffix)), EEXIST);
}

}  // namespace

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

Result<> statPath(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return failErrno(quoted("stat", path), errno);
    return {};
}

bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Result<> makeDirs(const std::string& path) {
    // Each missing element is created with 0755 (less the umask), parents first.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return failErrno(quoted("mkdir", prefix), errno);
        if (end == std::string::npos) break;
    }
    // An existing element that is not a directory shows here.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return failErrno(quoted("mkdir", path), errno);
    if (!S_ISDIR(st.st_mode)) return failErrno(quoted("mkdir", path), ENOTDIR);
    return {};
}

Result<std::string> readFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return failErrno(quoted("open", path), errno);
    std::string content;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failErrno(quoted("read", path), errno);
        }
        if (n == 0) return content;
        content.append(buf, static_cast<std::size_t>(n));
    }
}

Result<> writeFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
    // Written beside the target and renamed over it, so a crash at any point
    // leaves either the old content or the new one, never a torn or empty file.
    auto created = createLocked(path + ".tmp-", "", mode, kAtomicWriteNames);
    if (!created) return propagate(created);
    UniqueFd fd = std::move(created->fd);
    const std::string tmp = std::move(created->path);
    auto abandon = [&](std::string_view op, int err) {
        ::unlink(tmp.c_str());
        return failErrno(quoted(op, path), err);
    };
    // The mode is given exactly, whatever the umask took away at creation.
    if (::fchmod(fd.get(), mode) != 0) return abandon("chmod", errno);
    for (std::size_t off = 0; off < content.size();) {
        const ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("write", errno);
        }
        off += static_cast<std::size_t>(n);
    }
    if (os::flushFile(fd.get()) != 0) return abandon("sync", errno);
    // Renamed while still open, and so still locked: closing releases the
    // lock, and a sweep in that moment would take the file from under us.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename", errno);
    // The content is on the disk already; a close that fails after that
    // loses nothing.
    (void)fd.close();
    return {};
}

Result<> removeFile(const std::string& path) {
    if (::remove(path.c_str()) != 0 && errno != ENOENT) return failErrno(quoted("remove", path), errno);
    return {};
}

namespace {

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
// A directory stream; closing it closes the descriptor it was made from.
using DirStream = std::unique_ptr<DIR, DirCloser>;

bool isMissing(const Error& e) { return e.code() == std::errc::no_such_file_or_directory; }

// Unlinks `name` in `dirFd`; an entry already gone is no error.
Result<> unlinkEntry(int dirFd, const char* name, int flags, const std::string& path) {
    if (::unlinkat(dirFd, name, flags) != 0 && errno != ENOENT) return failErrno(quoted("remove", path), errno);
    return {};
}

// A payload may carry directories of mode 0555 or 0000: unpacking them works,
// but their entries can be neither listed nor removed until the owner has its
// rights back. Only the owner's bits of a directory of ours change; a file's
// mode does not matter for its removal. AT_SYMLINK_NOFOLLOW: should the entry
// have been swapped for a symlink since `st` was taken, the call fails rather
// than change the link's target.
Result<> grantOwnerRights(int dirFd, const char* name, const struct stat& st, const std::string& path) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & S_IRWXU) == S_IRWXU) return {};
    if (::fchmodat(dirFd, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0)
        return failErrno(quoted("remove", path), errno);
    return {};
}

// Opens the directory `name` in `dirFd` for listing, never through a symlink,
// and fills `st` with what was opened.
Result<DirStream> openDirAt(int dirFd, const char* name, const std::string& path, struct stat& st) {
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0) return failErrno(quoted("remove", path), errno);
    DirStream dir(::fdopendir(fd.get()));
    if (!dir) return failErrno(quoted("remove", path), errno);
    fd.release();
    return dir;
}

}  // namespace

Result<> removeAll(const std::string& path) {
    // A trailing slash would make the calls below follow a symlink at `path`.
    std::string top = path;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    struct stat st;
    if (::fstatat(AT_FDCWD, top.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Result<>{} : failErrno(quoted("remove", top), errno);
    if (!S_ISDIR(st.st_mode)) return unlinkEntry(AT_FDCWD, top.c_str(), 0, top);
    if (auto granted = grantOwnerRights(AT_FDCWD, top.c_str(), st, top); !granted) return granted;
    auto opened = openDirAt(AT_FDCWD, top.c_str(), top, st);
    if (!opened) return isMissing(opened.error()) ? Result<>{} : fail(opened.error());

    // Depth first, with one directory open at a time however deep the tree:
    // the walk enters a directory by name and comes back through "..", which
    // must then be the directory it left (device and inode), or the walk would
    // be outside the tree. A payload is a few levels deep; the names on the
    // way down are all that grows with the depth.
    struct Level {
        std::string name;  // in the directory above
        dev_t dev;
        ino_t ino;
    };
    std::vector<Level> levels{{top, st.st_dev, st.st_ino}};
    DirStream dir = std::move(*opened);
    std::string current = top;  // for messages only: it may exceed PATH_MAX
    for (;;) {
        errno = 0;
        if (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            const int fd = ::dirfd(dir.get());
            const std::string entryPath = current + "/" + std::string(name);
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return failErrno(quoted("remove", entryPath), errno);
            }
            // A directory of another file system is a mount point: not
            // entered, so its removal fails (EBUSY) instead of emptying it.
            if (!S_ISDIR(st.st_mode) || st.st_dev != levels.back().dev) {
                const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
                if (auto removed = unlinkEntry(fd, entry->d_name, flags, entryPath); !removed) return removed;
                continue;
            }
            if (auto granted = grantOwnerRights(fd, entry->d_name, st, entryPath); !granted) return granted;
            auto child = openDirAt(fd, entry->d_name, entryPath, st);
            if (!child) {
                if (isMissing(child.error())) continue;
                return fail(child.error());
            }
            levels.push_back({std::string(name), st.st_dev, st.st_ino});
            current = entryPath;
            dir = std::move(*child);  // the parent is read again from its start on the way back
            continue;
        }
        if (errno != 0) return failErrno(quoted("remove", current), errno);

        // The current directory is empty now.
        if (levels.size() == 1) {
            dir.reset();
            return unlinkEntry(AT_FDCWD, top.c_str(), AT_REMOVEDIR, top);
        }
        auto parent = openDirAt(::dirfd(dir.get()), "..", current, st);
        if (!parent) return fail(parent.error());
        const Level done = std::move(levels.back());
        levels.pop_back();
        // Someone moved the directory while it was being emptied: whatever
        // ".." is now, it is not ours to touch.
        if (st.st_dev != levels.back().dev || st.st_ino != levels.back().ino)
            return failErrno(quoted("remove", current), ESTALE);
        dir = std::move(*parent);
        if (auto removed = unlinkEntry(::dirfd(dir.get()), done.name.c_str(), AT_REMOVEDIR, current); !removed)
            return removed;
        current.resize(current.size() - done.name.size() - 1);
    }
}

Result<> renameNoReplace(const std::string& from, const std::string& to) {
    if (os::renameExclusive(from.c_str(), to.c_str()) != 0) return failErrno("rename " + from + " " + to, errno);
    return {};
}

Result<> syncFileSystemOf(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failErrno(quoted("open", path), errno);
    if (os::syncFileSystem(fd.get()) != 0) return failErrno(quoted("sync", path), errno);
    return {};
}

Result<> syncDirectory(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return failErrno(quoted("open", dir), errno);
    if (os::flushFile(fd.get()) != 0) return failErrno(quoted("sync", dir), errno);
    return {};
}

std::string tempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

std::string dataRoot() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
    DirStream d(::opendir(dir.c_str()));
    if (!d) return failErrno(quoted("open", dir), errno);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return failErrno(quoted("read", dir), errno);
    return names;
}

bool removeAbandoned(const std::string& path) {
    // O_NONBLOCK: a FIFO planted under a matching name must not stall us.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // its writer lives
    // Only a writer caught between creating the file and locking it could be
    // missed; the writers whose files matter hold the update lock, as every
    // sweep does.
    return ::unlink(path.c_str()) == 0;
}

Result<std::string> readPrefix(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failErrno(quoted("open", path), errno);
    std::string prefix(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd.get(), prefix.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failErrno(quoted("read", path), errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    prefix.resize(got);
    return prefix;
}

Result<std::string> readRegularFile(const std::string& path, std::size_t limit) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer; it only
    // affects the open here, since a regular file's reads never block on it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return failErrno(quoted("open", path), errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failErrno(quoted("stat", path), errno);
    if (!S_ISREG(st.st_mode)) return failErrno(quoted("open", path), EINVAL);
    if (static_cast<std::uint64_t>(st.st_size) > limit) return failErrno(quoted("read", path), EFBIG);
    // The size may change while it is read: never more than the limit.
    std::string content(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == content.size()) {
            if (content.size() > limit) return failErrno(quoted("read", path), EFBIG);
            content.resize(std::min(limit + 1, content.size() * 2));
        }
        const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failErrno(quoted("read", path), errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    return content;
}

Result<FileStatus> fileStatus(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failErrno(quoted("stat", path), errno);
    const std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return FileStatus{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), (st.st_mode & S_IXUSR) != 0, modified};
}

namespace {

// The log file at `path`, open for appending; O_NONBLOCK so that a FIFO put
// in its place cannot hold the writer (it is refused below).
UniqueFd openLogFile(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
}

}  // namespace

Result<> appendLogLine(const std::string& path, std::string_view line, std::int64_t rotateAt) {
    UniqueFd fd = openLogFile(path);
    if (!fd) return failErrno(quoted("open", path), errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failErrno(quoted("stat", path), errno);
    if (!S_ISREG(st.st_mode)) return failErrno(quoted("open", path), EINVAL);
    if (st.st_size >= rotateAt) {
        // Only the holder of the full file's lock moves it, and only while
        // the path still names that file: a writer that finds the lock taken,
        // or the path already moved on, leaves it to the winner.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            struct stat atPath {};
            if (::stat(path.c_str(), &atPath) == 0 && atPath.st_dev == st.st_dev && atPath.st_ino == st.st_ino)
                (void)::rename(path.c_str(), (path + ".1").c_str());
        }
        fd = openLogFile(path);
        if (!fd) return failErrno(quoted("open", path), errno);
    }
    const ssize_t n = ::write(fd.get(), line.data(), line.size());
    if (n < 0) return failErrno(quoted("write", path), errno);
    if (static_cast<std::size_t>(n) != line.size()) return failErrno(quoted("write", path), ENOSPC);
    return {};
}

Result<> touchFile(const std::string& path, unsigned mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd) return failErrno(quoted("touch", path), errno);
    if (::futimens(fd.get(), nullptr) != 0) return failErrno(quoted("touch", path), errno);
    return {};
}

std::string currentDirectory() {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    return cwd ? std::string(cwd.get()) : std::string();
}

NewFile::NewFile(NativeHandle file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
NewFile::NewFile(NewFile&& other) noexcept : file_(std::move(other.file_)), path_(std::move(other.path_)) {}
NewFile::~NewFile() {
    if (file_) ::close(static_cast<int>(file_.get()));
}

Result<NewFile> NewFile::create(const std::string& dir, std::string_view prefix, std::string_view suffix) {
    std::string base = dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    base += "/";
    base += prefix;
    auto created = createLocked(base, suffix, 0600, kMaxNameAttempts);
    if (!created) return propagate(created);
    return NewFile(NativeHandle(created->fd.release()), std::move(created->path));
}

Result<> NewFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(file_.get()), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failErrno(quoted("write", path_), errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<NewFile> NewFile::continueAt(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return failErrno(quoted("open", path), errno);
    (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
    return NewFile(NativeHandle(fd.release()), path);
}

Result<NewFile> NewFile::createAt(const std::string& path, unsigned mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return failErrno(quoted("open", path), errno);
    (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
    return NewFile(NativeHandle(fd.release()), path);
}

Result<> makeDir(const std::string& path, unsigned mode) {
    if (::mkdir(path.c_str(), mode) != 0) return failErrno(quoted("mkdir", path), errno);
    return {};
}

Result<> makeSymlink(const std::string& target, const std::string& path) {
    if (::symlink(target.c_str(), path.c_str()) != 0) return failErrno(quoted("symlink", path), errno);
    return {};
}

Result<std::int64_t> regularFileSize(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return failErrno(quoted("lstat", path), errno);
    if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
    return static_cast<std::int64_t>(st.st_size);
}

Result<> copyFileInto(const std::string& from, const std::string& to, unsigned mode) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return failErrno(quoted("copy", from), errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return failErrno(quoted("copy", from), errno);
    if (!S_ISREG(st.st_mode)) return fail(from + ": not a regular file");
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) return failErrno(quoted("copy", from), errno);
    if (os::copyFileData(in.get(), out.get(), static_cast<long long>(st.st_size)) != 0)
        return failErrno(quoted("copy", from), errno);
    if (out.close() != 0) return failErrno(quoted("copy", from), errno);
    return {};
}

Result<> NewFile::truncate() {
    // O_APPEND (continueAt) writes at the new end by itself; a new file's
    // offset is moved back by hand.
    const int fd = static_cast<int>(file_.get());
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) return failErrno(quoted("truncate", path_), errno);
    return {};
}

Result<> readInPieces(const std::string& path, std::size_t piece,
                      const std::function<Result<>(std::string_view)>& consume) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failErrno(quoted("open", path), errno);
    std::vector<char> buf(piece);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failErrno(quoted("read", path), errno);
        if (n == 0) return {};
        if (auto r = consume(std::string_view(buf.data(), static_cast<std::size_t>(n))); !r) return r;
    }
}

Result<> NewFile::close() {
    if (!file_) return {};
    if (::close(static_cast<int>(file_.take())) != 0) return failErrno(quoted("close", path_), errno);
    return {};
}

}  // namespace tarvo
