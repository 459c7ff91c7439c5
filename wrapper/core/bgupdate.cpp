#include "bgupdate.h"

#include <chrono>
#include <utility>

#include "datadir.h"
#include "delta.h"
#include "download.h"
#include "kept_manifest.h"
#include "manifest.h"
#include "network_route.h"
#include "payload.h"
#include "progress_record.h"
#include "recovery.h"
#include "refused_archives.h"
#include "release_records.h"
#include "road_events.h"
#include "update_policy.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/process.h"

namespace tarvo {

bool swapPending(const UpdateLock& held, const Store& store, const EventLog& log, const Settings& settings,
                 const manifest* fetched) {
    auto ready = readFile(store.pendingReady);
    if (!ready) return false;
    if (!pathExists(store.pendingDir)) return false;
    const std::string version = trimSpace(*ready);

    // The publisher may have halted or withdrawn it since it was staged: the
    // service says so when it answered this start, and what the updater kept
    // last says so while it cannot be reached. The fresher of the two decides.
    const std::optional<manifest> latest =
        fresherManifest(fetched != nullptr ? std::optional<manifest>(*fetched) : std::nullopt,
                        keptManifest(store, settings));
    if (latest &&
        stopsStaged(*latest, version, readPolicyFacts(PolicyAsker::start, store, "", systemClock().wallNow()))) {
        (void)removePendingReady(held, store);
        (void)discardPayloadDir(held, store.pendingDir);
        log.record(kEventSwap, {{"version", version},
                                {"outcome", "removed"},
                                {"reason", latest->halted ? "halted" : "withdrawn"}});
        return false;
    }

    // The application still runs from the payload directory (the user started
    // the launcher again while it is open): moving its files away under it
    // would break it. The update waits for a start after it has ended.
    if (treeInUse(store.payloadDir)) {
        log.record(kEventSwap, {{"version", version}, {"outcome", "waits"}, {"reason", "running_copy"}});
        return false;
    }
    // The copy it replaces stays until the update has proved itself (trial.h).
    if (auto moved = moveIntoPlace(held, store, store.pendingDir, Replaced::keepAsPrevious); !moved) {
        log.record(kEventSwap, {{"version", version}, {"outcome", "failed"}, LogField(moved.error())});
        return false;  // tried again at the next start
    }
    if (auto marked = writeInstalledVersion(held, store, version); !marked)
        log.record(kEventSwap, {{"version", version}, {"outcome", "unmarked"}, LogField(marked.error())});
    // Last: until here a crash leaves the ready file as the record of the swap
    // (recovery.h).
    (void)removePendingReady(held, store);
    log.record(kEventSwap, {{"version", version}, {"outcome", "done"}});
    return true;
}

void applyPendingUpdate(const Store& store, const EventLog& log, const Settings& settings, const manifest* fetched) {
    (void)makeDirs(store.dataDir);
    auto lock = tryLock(store.lockFile);
    if (!lock) {
        // An installer or updater is at work (this start opens what is
        // installed), or there is no lock at all; a staged update waits.
        if (pathExists(store.pendingReady))
            log.record(kEventSwap, {{"outcome", "waits"}, {"reason", "lock_busy"}, LogField(lock.error())});
        return;
    }
    recoverStore(*lock, store, log);
    (void)swapPending(*lock, store, log, settings, fetched);
}

namespace {

// How an updater's run ended, as its "check" event says.
void recordCheck(const EventLog& log, std::string_view outcome, std::string_view reason) {
    log.record(kEventCheck, {{"outcome", outcome}, {"reason", reason}});
}
void recordCheckFailed(const EventLog& log, std::string_view stage, const Error& error) {
    log.record(kEventCheck, {{"outcome", "failed"}, {"stage", stage}, LogField(error)});
}

}  // namespace

void backgroundUpdate(const Store& store, const Settings& settings, std::string_view installed, const Clock& clock,
                      const EventLog& log, RandomSource& random) {
    (void)makeDirs(store.dataDir);
    auto lock = tryLock(store.lockFile);
    if (!lock) {
        // A swap or another updater is at work.
        if (lockBusy(lock.error()))
            recordCheck(log, "skipped", "lock_busy");
        else
            recordCheckFailed(log, "lock", lock.error());
        return;
    }
    // A start that waits for the lock waits while this moves (progress_record.h).
    ProgressRecord progress(*lock, store);

    auto fetched = fetchSignedManifest(settings);
    if (!fetched) {
        // A download kept from an earlier run waits for the service.
        recordManifest(log, "fetched", nullptr, &fetched.error());
        recordCheckFailed(log, "manifest", fetched.error());
        return;
    }
    const manifest* m = &fetched->decoded;
    recordManifest(log, "fetched", m, nullptr);
    // The route that reached the service, first for the next start.
    if (settings.proxies != nullptr && !settings.proxies->kept) {
        if (auto kept = keepProxyRoute(*lock, store, *settings.proxies, fetched->proxyIndex); !kept)
            log.record(kEventProxy, {{"outcome", "not_kept"}, LogField(kept.error())});
    }
    PolicyFacts facts = readPolicyFacts(PolicyAsker::updater, store, std::string(installed), clock.wallNow());
    // A replay of an older manifest is neither kept nor remembered: it would
    // hide what the newer one said (a release, a halt) from later starts.
    if (!replayedManifest(*m, facts.seen)) {
        // Kept for the starts that cannot reach the service (kept_manifest.h).
        if (auto kept = keepManifest(*lock, store, *fetched); !kept)
            log.record(kEventManifest, {{"source", "fetched"}, {"outcome", "not_kept"}, LogField(kept.error())});
        // After the manifest itself: a kept manifest is never older than the
        // serial seen, wherever a kill falls.
        if (auto noted = noteSerial(*lock, store, *m); noted)
            facts.seen = seenSerial(store);
        else
            log.record(kEventManifest, {{"source", "fetched"}, {"outcome", "serial_not_kept"}, LogField(noted.error())});
    }
    const KeptDownload& kept = store.keptDownload;
    UpdateDecision decision = decideUpdate(PolicyAsker::updater, *m, facts);
    // Drawn only when the ramp is all that stands between this release and
    // its staging: a draw for a manifest that is not acted on (a replay
    // above all) would be one more chance to pass the ramp.
    if (decision.reason == UpdateReason::rolloutWaits) {
        facts.draw = drawForVersion(*lock, store, m->version, random);
        decision = decideUpdate(PolicyAsker::updater, *m, facts);
    }
    recordDecision(log, decision, *m, "fetched");
    if (decision.action == UpdateAction::unstage) {
        // The ready file goes first, as before any change of the pending copy.
        (void)removePendingReady(*lock, store);
        (void)discardPayloadDir(*lock, store.pendingDir);
        log.record(kEventStage, {{"version", m->version}, {"outcome", "removed"}, {"reason", reasonName(decision.reason)}});
    }
    if (decision.action != UpdateAction::stage) {
        discardKept(kept);  // whatever it was for is not wanted any more
        // Up to date only when nothing newer is out; a newer release left
        // alone (rolled back from, refused lately, staged already) is a skip.
        const std::string_view outcome = decision.action == UpdateAction::refuse     ? "refused"
                                         : decision.reason == UpdateReason::notNewer ? "up_to_date"
                                                                                     : "skipped";
        recordCheck(log, outcome, reasonName(decision.reason));
        return;
    }
    const std::string url = m->downloadURL();
    const std::string digest = m->checksum();

    // Continues a download an earlier run left for this very archive; a line
    // that stays down leaves it for the next run.
    std::int64_t bytes = 0;
    DownloadOptions options;
    options.expectedSize = m->archiveSize;
    options.clock = &clock;
    options.fetched = &bytes;
    options.progress = [&progress](std::int64_t, std::int64_t, double) { progress.beat(); };
    options.retrying = [&progress](const Error&) { progress.beat(); };
    recordRetries(log, options);

    const std::string& pending = store.pendingDir;
    // The ready file is written last, and a failure leaves no pending directory.
    const auto finishStage = [&]() {
        if (auto ready = writePendingReady(*lock, store, m->version); !ready) {
            log.record(kEventStage, {{"version", m->version}, {"outcome", "failed"}, LogField(ready.error())});
            recordCheckFailed(log, "stage", ready.error());
            return;
        }
        log.record(kEventStage, {{"version", m->version}, {"outcome", "done"}});
        recordCheck(log, "staged", reasonName(decision.reason));
    };
    // The archive's host may be one that a PAC script sends another way.
    const RoutedSettings routed(settings, url);
    // What changed, from the installed copy and ranges of the archive; the
    // whole archive when that cannot be done exactly, once, and never when a
    // kept download of it waits to be continued (it costs less).
    if (!keptDownloadIsFor(kept, url, digest) && m->index) {
        discardKept(kept);  // of another archive: not wanted any more
        // The ready file goes first: it must never stand beside a pending
        // directory that is being replaced.
        (void)removePendingReady(*lock, store);
        (void)discardPayloadDir(*lock, pending);
        const DeltaOutcome delta = stageDelta(*lock, routed.settings(), *m, url, digest, store, pending, options);
        recordDelta(log, m->version, delta);
        if (delta.fallback == DeltaFallback::none) return finishStage();
        (void)discardPayloadDir(*lock, pending);
    }

    recordDownloadStart(log, url, m->archiveSize);
    if (auto downloaded = downloadKept(routed.settings(), url, digest, kept, options); !downloaded) {
        recordDownloadEnd(log, bytes, &downloaded.error());
        if (refusesArchive(downloaded.error()))
            rememberRefusedArchive(*lock, store, url, digest, clock.wallNow());
        recordCheckFailed(log, "download", downloaded.error());
        return;
    }
    recordDownloadEnd(log, bytes, nullptr);
    // Declared after the lock, so both are gone before the lock is released;
    // unpackAndStamp removes the archive as soon as it has been unpacked.
    const RemoveOnExit record(kept.recordPath);
    RemoveOnExit archive(kept.path);

    // The ready file goes first: it must never stand beside a pending
    // directory that is being replaced.
    (void)removePendingReady(*lock, store);
    (void)discardPayloadDir(*lock, pending);
    if (auto unpacked = unpackAndStamp(*lock, archive, pending, m->version, digest, &progress.archiverWatch());
        !unpacked) {
        (void)discardPayloadDir(*lock, pending);
        // The manifest's very bytes that are no payload come back the same
        // at every run, as bytes refused by their digest do.
        if (refusesArchive(unpacked.error()))
            rememberRefusedArchive(*lock, store, url, digest, clock.wallNow());
        log.record(kEventStage, {{"version", m->version}, {"outcome", "failed"}, LogField(unpacked.error())});
        recordCheckFailed(log, "stage", unpacked.error());
        return;
    }
    finishStage();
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
