// File-system operations on paths, as error values. POSIX backend: fs_posix.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "text.h"  // trimSpace: what a file holds, as its readers take it
#include "platform/native_handle.h"

namespace tarvo {

// Paths --------------------------------------------------------------------

// Collapses repeated separators and resolves "." and ".." lexically.
std::string cleanPath(std::string_view path);

// Operations ---------------------------------------------------------------

// Succeeds when the path exists (stat: a symlink counts by its target). The error keeps errno (ENOENT etc.).
Result<> statPath(const std::string& path);
// Whether the path exists, as statPath: a path that cannot be examined
// (no search permission on a parent, say) counts as missing.
bool pathExists(const std::string& path);
// Creates `path` and its missing parents with mode 0755.
Result<> makeDirs(const std::string& path);
Result<std::string> readFile(const std::string& path);
// Replaces the whole content of `path` (created with `mode` when absent) so that
// a reader sees the old content or the new one, never a torn file.
Result<> writeFileAtomic(const std::string& path, std::string_view content, unsigned mode);
// Removes a file or an empty directory; a missing path is no error.
Result<> removeFile(const std::string& path);
// Removes a file or a whole tree; a missing path is no error. A directory in
// the tree that the caller owns but cannot read, write or search first gets
// u+rwx (nothing else changes mode: not files, not what others own). A symlink
// is removed as a link, its target never touched; a mount point inside the
// tree is not entered, so its removal fails. Keeps one directory open at a
// time, whatever the depth. Fails with "remove <entry>: <strerror>", keeping
// errno, at the first entry that cannot be removed (ESTALE when a directory is
// moved away during the walk); what went before it stays removed.
Result<> removeAll(const std::string& path);
// Renames without ever replacing: fails when anything stands at `to`.
Result<> renameNoReplace(const std::string& from, const std::string& to);
// Flushes everything written to the file system that holds `path` to the
// disk (syncfs). A marker that names a payload is written only after this, so
// that a power cut never leaves a marker beside files the disk never received.
Result<> syncFileSystemOf(const std::string& path);
// Flushes the names in the directory `dir` to the disk (fsync of the
// directory): an entry just created or renamed into it, such as the result of
// writeFileAtomic, which flushes its file's bytes but not its name, then
// survives a power cut. Fails with "open <dir>: ..." or "sync <dir>: ...".
Result<> syncDirectory(const std::string& dir);
// The system's temporary directory: TMPDIR, or "/tmp" when unset or empty.
std::string tempDir();
// The root under which the data directory lies: the user's home, HOME; ""
// when unset (the data directory's path is relative then). Read once, by the
// entry point (store.h).
std::string dataRoot();
// The names in directory `dir`, without "." and "..".
Result<std::vector<std::string>> listDir(const std::string& dir);
// At most the first `limit` bytes of the file `path` (fewer when it is shorter).
Result<std::string> readPrefix(const std::string& path, std::size_t limit);
// The whole of the regular file `path` itself, for a file that someone else
// may have put there: a symlink is not followed, and a FIFO or a device is
// refused without waiting for a writer (ELOOP, or EINVAL for "not a regular
// file"). Fails with EFBIG when it is longer than `limit` bytes, unread.
Result<std::string> readRegularFile(const std::string& path, std::size_t limit);

// Hands the bytes of the file `path` to `consume`, in order, in pieces of at
// most `piece` bytes: a large file without holding it in memory. Stops at the
// first error, the file's or `consume`'s.
Result<> readInPieces(const std::string& path, std::size_t piece, const std::function<Result<>(std::string_view)>& consume);
// What stat(2) says of a path; a symlink counts by its target.
struct FileStatus {
    bool regular = false;
    bool directory = false;
    bool ownerExecutable = false;  // the owner's execute (search) bit
    // The last change of its contents or of its time, in nanoseconds of the
    // system's clock: only to tell whether it moved since an earlier query.
    std::int64_t modified = 0;
};
// Fails with "stat <path>: <strerror>", keeping errno (ENOENT, ENOTDIR, ...).
Result<FileStatus> fileStatus(const std::string& path);

// Creates the directory `path` (its parent must exist) with `mode` less the
// umask; fails when anything stands there. Fails with "mkdir <path>: ...".
Result<> makeDir(const std::string& path, unsigned mode);
// Creates the symlink `path` leading to `target`; fails when anything stands
// at `path`. Fails with "symlink <path>: ...".
Result<> makeSymlink(const std::string& target, const std::string& path);
// The length of the regular file `path` itself (lstat: a symlink is not one).
// Fails with "<path>: not a regular file" or "lstat <path>: ...".
Result<std::int64_t> regularFileSize(const std::string& path);
// Copies the regular file `from` (a symlink at its last part is refused) into
// a new file `to`, created with `mode` less the umask, never over anything
// that stands there. The new file shares the old one's blocks where the file
// system can (a reflink), else the kernel copies them (copy_file_range), else
// they are read and written; it is never a hard link, so a change of either
// file leaves the other as it was. Fails with "copy <from>: ..." keeping errno
// (ENOSPC for a full disk).
Result<> copyFileInto(const std::string& from, const std::string& to, unsigned mode);

// Sets the modification time of `path` to now, creating it empty with `mode`
// when missing. Writes no contents and flushes nothing: a metadata change in
// memory that the system writes out when it pleases, so it never waits for the
// disk. Fails with "touch <path>: <strerror>", keeping errno.
Result<> touchFile(const std::string& path, unsigned mode);

// Appends `line` to the file `path` (created with mode 0644) in one write, so
// that lines appended by several processes at once never interleave. A file
// already `rotateAt` bytes long first moves to "<path>.1", replacing what was
// there; when several writers find it so at once, one moves it and the others
// append to the new file (or, having lost the race, to the moved one): no
// line and no file is lost to the race. Never waits: neither for the disk's
// lock nor for a reader. Fails when the file cannot be opened or is not a
// regular file, or when the line was not written whole (a full disk): such a
// line may stand cut short in the file.
Result<> appendLogLine(const std::string& path, std::string_view line, std::int64_t rotateAt);

// The working directory, or "" when the system cannot tell.
std::string currentDirectory();

// A file of our own being written: created new, never one that stood there
// before, as <dir>/<prefix><random number><suffix> with mode 0600, and held
// under its writer's lock (see removeAbandoned) until it is closed. Owns the
// open file, not the name: the file stays on disk when this object goes away,
// and removing it is the caller's (RemoveOnExit).
class NewFile {
public:
    // Draws another name when the one drawn exists. Fails with "open <path>:
    // <strerror>", keeping errno (ENOENT for a missing directory).
    static Result<NewFile> create(const std::string& dir, std::string_view prefix, std::string_view suffix);
    // The file at `path` itself, to be continued: created with mode 0600 when
    // missing, otherwise opened with what it holds, written at its end; held
    // under the writer's lock like a new one. For a download kept across
    // runs. Fails with "open <path>: <strerror>", keeping errno.
    static Result<NewFile> continueAt(const std::string& path);
    // A new file at exactly `path` with `mode` less the umask: fails when
    // anything stands there, a symlink included.
    static Result<NewFile> createAt(const std::string& path, unsigned mode);
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();  // closes the file when close() has not

    const std::string& path() const { return path_; }
    // Writes all of `bytes`; fails with "write <path>: <strerror>".
    Result<> write(std::string_view bytes);
    // Empties the file; later writes start at its beginning.
    Result<> truncate();
    // Closes the file (and ends the lock); fails with "close <path>: <strerror>".
    Result<> close();

private:
    // Names drawn before giving up on a directory where every one is taken.
    static constexpr int kMaxNameAttempts = 10000;
    NewFile(NativeHandle file, std::string path);
    NativeHandle file_;
    std::string path_;
};

// Temporary files (an atomic write's, a download's) are held under an
// exclusive advisory lock by their writer from creation until they are renamed
// or removed; the lock ends with the writer, however it ends.
//
// Removes `path` when it is a regular file of this user that no process holds
// locked: a temporary file whose writer died. Returns whether it was removed.
bool removeAbandoned(const std::string& path);

// Removes a file when it goes out of scope, unless released: how the owner of
// a temporary archive removes it on every way out, a fatal stop's unwinding
// included. An error of the removal is ignored.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    ~RemoveOnExit() {
        if (!path_.empty()) (void)removeFile(path_);
    }
    const std::string& path() const { return path_; }
    // Hands the file over: it is no longer removed.
    std::string release() { return std::exchange(path_, std::string()); }

private:
    std::string path_;
};

}  // namespace tarvo
