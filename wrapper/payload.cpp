#include "payload.h"

#include <sys/wait.h>

#include <cctype>
#include <cstring>

#include "datadir.h"
#include "fs.h"
#include "process.h"

namespace tarvo {

namespace {

// Beside the payload directory: the archive being unpacked, and the previous
// payload while the new one is moved in.
constexpr std::string_view kSideSuffix = ".new";
constexpr std::string_view kOldSuffix = ".old";

// How a finished program ended, in the words a shell user knows:
// "exit status 1", "signal: killed".
std::string describeEnd(int waitStatus) {
    if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) {
        const int sig = WTERMSIG(waitStatus);
        // sigdescr_np, unlike strsignal, is thread-safe.
        const char* descr = ::sigdescr_np(sig);
        std::string text = descr ? descr : "signal " + std::to_string(sig);
        if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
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

Result<> extractPayload(const std::string& archive, const std::string& dest) {
    if (auto made = makeDirs(dest); !made) return made;
    // As root, bsdtar would otherwise restore the owners, set-id bits, ACLs,
    // extended attributes and file flags that the archive records: a payload
    // zipped on the publisher's machine would install files that belong to
    // whoever has that user id here, or that are writable by everyone. With
    // these two flags every user gets what an unprivileged extraction gives:
    // files owned by the caller, modes cut by the umask.
    return run(std::string(kArchiver),
               {"-x", "--no-same-owner", "--no-same-permissions", "-f", archive, "-C", dest});
}

Result<> installPayload(const std::string& archive) {
    // Unpacking happens beside the live copy, never over old contents.
    const std::string side = payloadDir() + std::string(kSideSuffix);
    (void)removeAll(side);
    if (auto unpacked = extractPayload(archive, side); !unpacked) return unpacked;

    // The data directory may have been resolved anew (legacy move) meanwhile.
    const std::string live = payloadDir();
    const std::string old = live + std::string(kOldSuffix);
    (void)removeAll(old);

    bool movedAside = false;
    if (statPath(live)) {
        if (auto aside = renameNoReplace(live, old); !aside) return aside;
        movedAside = true;
    }
    if (auto in = renameNoReplace(side, live); !in) {
        // Only what this call moved aside goes back: a leftover old directory
        // that could not be removed is not a payload to restore.
        if (movedAside) (void)renameNoReplace(old, live);
        return in;
    }
    (void)removeAll(old);
    return {};
}

}  // namespace tarvo
