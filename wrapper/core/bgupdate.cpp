#include "bgupdate.h"

#include <chrono>
#include <utility>

#include "datadir.h"
#include "download.h"
#include "kept_manifest.h"
#include "manifest.h"
#include "payload.h"
#include "progress_record.h"
#include "recovery.h"
#include "refused_archives.h"
#include "update_policy.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/process.h"

namespace tarvo {

bool swapPending(const UpdateLock& held, const Store& store) {
    auto ready = readFile(store.pendingReady);
    if (!ready) return false;
    if (!pathExists(store.pendingDir)) return false;

    // The application still runs from the payload directory (the user started
    // the launcher again while it is open): moving its files away under it
    // would break it. The update waits for a start after it has ended.
    if (treeInUse(store.payloadDir)) return false;
    // The copy it replaces stays until the update has proved itself (trial.h).
    if (!moveIntoPlace(held, store, store.pendingDir, Replaced::keepAsPrevious))
        return false;  // tried again at the next start
    (void)writeInstalledVersion(held, store, trimSpace(*ready));
    // Last: until here a crash leaves the ready file as the record of the swap
    // (recovery.h).
    (void)removePendingReady(held, store);
    return true;
}

void applyPendingUpdate(const Store& store) {
    (void)makeDirs(store.dataDir);
    auto lock = tryLock(store.lockFile);
    if (!lock) return;  // an installer or updater is at work (this start opens what is installed), or no lock at all
    recoverStore(*lock, store);
    (void)swapPending(*lock, store);
}

void backgroundUpdate(const Store& store, const Settings& settings, std::string_view platform,
                      std::string_view installed, const Clock& clock) {
    (void)makeDirs(store.dataDir);
    auto lock = tryLock(store.lockFile);
    if (!lock) return;  // a swap or another updater is at work
    // A start that waits for the lock waits while this moves (progress_record.h).
    ProgressRecord progress(*lock, store);

    auto fetched = fetchSignedManifest(settings);
    if (!fetched) return;  // a download kept from an earlier run waits for the service
    // Kept for the starts that cannot reach the service (kept_manifest.h).
    (void)keepManifest(*lock, store, *fetched);
    const manifest* m = &fetched->decoded;
    const KeptDownload& kept = store.keptDownload;
    const PolicyFacts facts = readPolicyFacts(PolicyAsker::updater, store, std::string(installed), clock.wallNow());
    if (decideUpdate(PolicyAsker::updater, *m, platform, facts).action != UpdateAction::stage) {
        discardKept(kept);  // whatever it was for is not wanted any more
        return;
    }
    const std::string url = m->downloadURL(platform);
    const std::string digest = m->checksum(platform);

    // Continues a download an earlier run left for this very archive; a line
    // that stays down leaves it for the next run.
    DownloadOptions options;
    options.expectedSize = m->archiveSize;
    options.clock = &clock;
    options.progress = [&progress](std::int64_t, std::int64_t, double) { progress.beat(); };
    options.retrying = [&progress](const Error&) { progress.beat(); };
    if (auto downloaded = downloadKept(settings, url, digest, kept, options); !downloaded) {
        if (refusesArchive(downloaded.error()))
            rememberRefusedArchive(*lock, store, url, digest, clock.wallNow());
        return;
    }
    // Declared after the lock, so both are gone before the lock is released;
    // unpackAndStamp removes the archive as soon as it has been unpacked.
    const RemoveOnExit record(kept.recordPath);
    RemoveOnExit archive(kept.path);

    // The ready file goes first: it must never stand beside a pending
    // directory that is being replaced.
    (void)removePendingReady(*lock, store);
    const std::string& pending = store.pendingDir;
    (void)discardPayloadDir(*lock, pending);
    if (!unpackAndStamp(*lock, archive, pending, m->version, digest, &progress.archiverWatch())) {
        (void)discardPayloadDir(*lock, pending);
        return;
    }
    (void)writePendingReady(*lock, store, m->version);
}

void spawnBackgroundUpdate(std::string_view argument0) {
    std::string self = selfExecutable();
    if (self.empty()) self = argument0;
    if (self.empty()) return;  // nothing known to start
    Command updater{self, {std::string(kUpdaterSwitch)}};
    setDetached(updater);
    (void)startProgram(updater);
}

}  // namespace tarvo
