#include "payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "datadir.h"
#include "fs.h"
#include "process.h"
#include "unique_fd.h"

namespace tarvo {

namespace {

// How a finished program ended, in the words a shell user knows:
// "exit status 1", "signal: killed".
std::string describeEnd(int waitStatus) {
    if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) {
        const int sig = WTERMSIG(waitStatus);
        // sigdescr_np, unlike strsignal, is thread-safe.
        const char* descr = ::sigdescr_np(sig);
        std::string text = descr ? descr : "signal " + std::to_string(sig);
        // ASCII only: under a Turkish locale std::tolower leaves "I" (Interrupt, Illegal instruction) as it is.
        if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
        text = "signal: " + text;
        if (WCOREDUMP(waitStatus)) text += " (core dumped)";
        return text;
    }
    return "wait status " + std::to_string(waitStatus);
}

Error commandError(const std::string& command, const std::string& how, const std::string& output) {
    return Error(command + ": " + how + " (" + trimSpace(output) + ")");
}

}  // namespace

Result<> run(const std::string& command, const std::vector<std::string>& args) {
    auto outcome = runCapture(Command{command, args});
    if (!outcome) return fail(commandError(command, outcome.error().message(), ""));
    if (outcome->waitStatus != 0)
        return fail(commandError(command, describeEnd(outcome->waitStatus), outcome->output));
    return {};
}

Result<> checkZipArchive(const std::string& path) {
    // The archiver reads every format it knows, and an empty file or a tar
    // "unpacks" without complaint into an empty or foreign tree; only the
    // leading signature says what the publisher meant to ship. A zip begins
    // with its first local file header; one without entries is nothing but its
    // end record. The empty zip is let through on purpose: it is a zip, and
    // the tree check names what is really wrong with it (no program).
    static constexpr std::string_view kLocalHeader{"PK\x03\x04", 4};
    static constexpr std::string_view kEmptyZip{"PK\x05\x06", 4};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failErrno("open " + path, errno);
    char lead[4];
    std::size_t got = 0;
    while (got < sizeof lead) {
        const ssize_t n = ::read(fd.get(), lead + got, sizeof lead - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failErrno("read " + path, errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    const std::string_view signature(lead, got);
    if (signature != kLocalHeader && signature != kEmptyZip) return fail(path + ": zip arşivi değil");
    return {};
}

Result<> checkPayloadTree(const std::string& dir) {
    const std::string program = joinPath({dir, kPayloadProgram});
    struct stat st {};
    // stat, not lstat: the launcher starts whatever a symlink leads to.
    if (::stat(program.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return fail(Error(std::string(kPayloadProgram) + " yok", std::error_code(err, std::generic_category())));
        return failErrno("stat " + program, err);
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
        return fail(std::string(kPayloadProgram) + " çalıştırılabilir bir dosya değil");
    return {};
}

Result<> extractPayload(const std::string& archive, const std::string& dest) {
    if (auto zip = checkZipArchive(archive); !zip) return zip;
    if (auto made = makeDirs(dest); !made) return made;
    // As root, bsdtar would otherwise restore the owners, set-id bits, ACLs,
    // extended attributes and file flags that the archive records: a payload
    // zipped on the publisher's machine would install files that belong to
    // whoever has that user id here, or that are writable by everyone. With
    // these two flags every user gets what an unprivileged extraction gives:
    // files owned by the caller, modes cut by the umask.
    if (auto unpacked = run(std::string(kArchiver),
                            {"-x", "--no-same-owner", "--no-same-permissions", "-f", archive, "-C", dest});
        !unpacked)
        return unpacked;
    // A tree the launcher cannot start must never be swapped in: every later
    // start would fail on it, with nothing left to fall back to.
    return checkPayloadTree(dest);
}

Result<> stampPayload(const std::string& dir, std::string_view version) {
    if (auto synced = syncFileSystemOf(dir); !synced) return synced;
    return writeFileAtomic(payloadStamp(dir), version, kMarkerMode);
}

Result<> discardPayloadDir(const std::string& dir) {
    if (auto unstamped = removeFile(payloadStamp(dir)); !unstamped) return unstamped;
    return removeAll(dir);
}

Result<> installPayload(const std::string& archive, std::string_view version) {
    // Unpacking happens beside the live copy, never over old contents.
    const std::string side = sideDir();
    (void)discardPayloadDir(side);
    if (auto unpacked = extractPayload(archive, side); !unpacked) return unpacked;
    if (auto stamped = stampPayload(side, version); !stamped) return stamped;
    return moveIntoPlace(side);
}

Result<> moveIntoPlace(const std::string& incoming) {
    // Resolved now: the data directory may have moved (legacy folder) since
    // the caller named `incoming`.
    const std::string live = payloadDir();
    const std::string old = oldDir();
    (void)discardPayloadDir(old);

    bool movedAside = false;
    if (statPath(live)) {
        if (auto aside = renameNoReplace(live, old); !aside) return aside;
        movedAside = true;
    }
    if (auto in = renameNoReplace(incoming, live); !in) {
        // Only what this call moved aside goes back: a leftover old directory
        // that could not be removed is not a payload to restore.
        if (movedAside) (void)renameNoReplace(old, live);
        return in;
    }
    (void)discardPayloadDir(old);
    return {};
}

}  // namespace tarvo
