#include "bgupdate.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "datadir.h"
#include "detach_unix.h"
#include "download.h"
#include "fs.h"
#include "manifest.h"
#include "payload.h"
#include "process.h"
#include "version.h"

namespace tarvo {

namespace {

constexpr std::string_view kPendingSuffix = ".pending";
constexpr std::string_view kPendingReadySuffix = ".pending.ready";
constexpr std::string_view kOldSuffix = ".old";

std::mutex argument0Mutex;
std::string argument0;  // absolute, or empty when never given

}  // namespace

std::string pendingDir() { return payloadDir() + std::string(kPendingSuffix); }
std::string pendingReady() { return payloadDir() + std::string(kPendingReadySuffix); }

void applyPendingUpdate() {
    (void)makeDirs(dataDir());
    auto lock = tryLock(lockFile());
    if (!lock) return;  // an updater is at work: this start opens what is installed

    auto ready = readFile(pendingReady());
    if (!ready) return;
    // A ready file whose pending directory has already been moved in (a swap
    // that ended before its marker) leaves the payload directory alone: moving
    // it aside only to fail and move it back would put the one installed copy
    // in the old directory, where a start after a crash in between deletes it.
    if (!statPath(pendingDir())) return;

    const std::string live = payloadDir();
    const std::string old = live + std::string(kOldSuffix);
    (void)removeAll(old);

    bool movedAside = false;
    if (statPath(live)) {
        if (!renameNoReplace(live, old)) return;  // tried again at the next start
        movedAside = true;
    }
    if (!renameNoReplace(pendingDir(), live)) {
        // Only what this call moved aside goes back: a leftover old directory
        // that could not be removed is not a payload to restore.
        if (movedAside) (void)renameNoReplace(old, live);
        return;
    }
    (void)removeAll(old);
    (void)writeFileAtomic(versionMarker(), trimSpace(*ready), kMarkerMode);
    // Last: until here a crash leaves the update pending rather than half-recorded.
    (void)removeFile(pendingReady());
}

void backgroundUpdate(std::string_view platform, std::string_view installed) {
    (void)makeDirs(dataDir());
    auto lock = tryLock(lockFile());
    if (!lock) return;  // a swap or another updater is at work

    auto m = fetchManifest();
    if (!m) return;
    if (!isNewer(installed, m->version)) return;
    const std::string url = m->downloadURL(platform);
    const std::string digest = m->checksum(platform);
    if (url.empty() || digest.empty()) return;

    auto downloaded = downloadVerified(url, digest, {});
    if (!downloaded) return;
    // Declared after the lock, so the archive is gone before the lock is released.
    const RemoveOnExit archive(std::move(*downloaded));

    // The ready file goes first: it must never stand beside a pending
    // directory that is being replaced.
    (void)removeFile(pendingReady());
    const std::string pending = pendingDir();
    (void)removeAll(pending);
    if (!extractPayload(archive.path(), pending)) {
        (void)removeAll(pending);
        return;
    }
    // The unpacked files reach the disk before the file that declares them ready.
    (void)syncFileSystemOf(pending);
    (void)writeFileAtomic(pendingReady(), m->version, kMarkerMode);
}

void setProgramArgument0(std::string_view arg0) {
    std::string path(arg0);
    if (!path.empty() && path.front() != '/') {
        // Taken against the working directory now, at process start, since the
        // flow may later run with another one.
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd) path = joinPath({cwd, path});
        std::free(cwd);
    }
    std::lock_guard guard(argument0Mutex);
    argument0 = std::move(path);
}

void spawnBackgroundUpdate() {
    std::string self = selfExecutable();
    if (self.empty()) {
        std::lock_guard guard(argument0Mutex);
        self = argument0;
    }
    if (self.empty()) return;  // nothing known to start
    Command updater{self, {std::string(kUpdaterSwitch)}};
    setDetached(updater);
    (void)startProgram(updater);
}

}  // namespace tarvo
