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
#include "refused_archives.h"
#include "release_records.h"
#include "road_events.h"
#include "staged_release.h"
#include "update_policy.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/process.h"

namespace tarvo {

namespace {

// How an updater's run ended, as its "check" event says.
void recordCheck(const EventLog& log, std::string_view outcome, std::string_view reason) {
    log.record(kEventCheck, {{"outcome", outcome}, {"reason", reason}});
}
void recordCheckFailed(const EventLog& log, std::string_view stage, const Error& error) {
    log.record(kEventCheck, {{"outcome", "failed"}, {"stage", stage}, LogField(error)});
}

// What the updater works with while it holds the lock.
struct UpdaterRun {
    const UpdateLock& lock;
    const Store& store;
    const Settings& settings;
    const Clock& clock;
    const EventLog& log;
    ProgressRecord& progress;
};

// The manifest, verified; the route that reached the service is kept first
// for the next start. Nothing when it could not be had.
std::optional<SignedManifest> fetchForUpdate(const UpdaterRun& run) {
    auto fetched = fetchSignedManifest(run.settings);
    if (!fetched) {
        // A download kept from an earlier run waits for the service.
        recordManifest(run.log, "fetched", nullptr, &fetched.error());
        recordCheckFailed(run.log, "manifest", fetched.error());
        return std::nullopt;
    }
    recordManifest(run.log, "fetched", &fetched->decoded, nullptr);
    if (run.settings.proxies != nullptr && !run.settings.proxies->kept) {
        if (auto kept = keepProxyRoute(run.lock, run.store, *run.settings.proxies, fetched->proxyIndex); !kept)
            run.log.record(kEventProxy, {{"outcome", "not_kept"}, LogField(kept.error())});
    }
    return std::move(*fetched);
}

// Keeps `fetched` and its serial, unless it is a replay of an older manifest:
// that is neither kept nor remembered, since it would hide what the newer one
// said (a release, a halt) from later starts. `facts` learns the serial seen.
void rememberManifest(const UpdaterRun& run, const SignedManifest& fetched, PolicyFacts& facts) {
    const manifest& m = fetched.decoded;
    if (replayedManifest(m, facts.seen)) return;
    // Kept for the starts that cannot reach the service (kept_manifest.h).
    if (auto kept = keepManifest(run.lock, run.store, fetched); !kept)
        run.log.record(kEventManifest, {{"source", "fetched"}, {"outcome", "not_kept"}, LogField(kept.error())});
    // After the manifest itself: a kept manifest is never older than the
    // serial seen, wherever a kill falls.
    if (auto noted = noteSerial(run.lock, run.store, m); noted)
        facts.seen = seenSerial(run.store);
    else
        run.log.record(kEventManifest,
                       {{"source", "fetched"}, {"outcome", "serial_not_kept"}, LogField(noted.error())});
}

// The policy's decision on `m`, recorded. Drawn only when the ramp is all
// that stands between this release and its staging: a draw for a manifest
// that is not acted on (a replay above all) would be one more chance to pass
// the ramp.
UpdateDecision decideOn(const UpdaterRun& run, const manifest& m, PolicyFacts& facts,
                        RandomSource& random) {
    UpdateDecision decision = decideUpdate(PolicyAsker::updater, m, facts);
    if (decision.reason == UpdateReason::rolloutWaits) {
        facts.draw = drawForVersion(run.lock, run.store, m.version, random);
        decision = decideUpdate(PolicyAsker::updater, m, facts);
    }
    recordDecision(run.log, decision, m, "fetched");
    return decision;
}

// A decision other than staging: the staged copy goes when the decision says
// so, the kept download whatever it was for, and the check says how it ended.
void endWithoutStaging(const UpdaterRun& run, const manifest& m, const UpdateDecision& decision) {
    if (decision.action == UpdateAction::unstage) {
        if (auto discarded = discardStaged(run.lock, run.store); !discarded)
            run.log.record(kEventStage, {{"version", m.version}, {"outcome", "failed"}, LogField(discarded.error())});
        else
            run.log.record(kEventStage,
                           {{"version", m.version}, {"outcome", "removed"}, {"reason", reasonName(decision.reason)}});
    }
    discardKept(run.store.keptDownload);  // whatever it was for is not wanted any more
    // Up to date only when nothing newer is out; a newer release left alone
    // (rolled back from, refused lately, staged already) is a skip.
    const std::string_view outcome = decision.action == UpdateAction::refuse     ? "refused"
                                     : decision.reason == UpdateReason::notNewer ? "up_to_date"
                                                                                 : "skipped";
    recordCheck(run.log, outcome, reasonName(decision.reason));
}

// One release's staging: its archive, and what it takes to stage it.
struct Staging {
    const manifest& m;
    std::string url;
    std::string digest;
    UpdateReason reason;
    // Continues a download an earlier run left for this very archive; a line
    // that stays down leaves it for the next run.
    DownloadOptions options;
    std::int64_t fetched = 0;
};

// A staging that failed: the stage event and the check both say why.
void stageFailed(const UpdaterRun& run, const manifest& m, const Error& error) {
    run.log.record(kEventStage, {{"version", m.version}, {"outcome", "failed"}, LogField(error)});
    recordCheckFailed(run.log, "stage", error);
}

// The archive's very bytes come back the same at every run: one that they
// make unusable (its digest, not a zip, no program) is remembered as refused.
void rememberIfRefused(const UpdaterRun& run, const Staging& staging, const Error& error) {
    if (refusesArchive(error))
        rememberRefusedArchive(run.lock, run.store, staging.url, staging.digest, run.clock.wallNow());
}

// The staged release made ready: the ready file, written last. A pending
// directory whose ready file cannot be written is never swapped in; a later
// run stages again.
void finishStage(const UpdaterRun& run, const Staging& staging) {
    const manifest& m = staging.m;
    if (auto ready = writePendingReady(run.lock, run.store, m.version); !ready)
        return stageFailed(run, m, ready.error());
    run.log.record(kEventStage, {{"version", m.version}, {"outcome", "done"}});
    recordCheck(run.log, "staged", reasonName(staging.reason));
}

// Whatever is staged goes before the pending directory is filled again. When
// its ready file stays, nothing may be unpacked beside it: the run ends.
bool clearPending(const UpdaterRun& run, const manifest& m) {
    auto discarded = discardStaged(run.lock, run.store);
    if (!discarded) stageFailed(run, m, discarded.error());
    return discarded.has_value();
}

// What changed, from the installed copy and ranges of the archive. True when
// the run is over (staged, failed to clear the staged copy, or the service
// stayed out of reach past the retry budget); false when
// the whole archive is fetched instead.
bool stageByDelta(const UpdaterRun& run, const RoutedSettings& routed, Staging& staging) {
    discardKept(run.store.keptDownload);  // of another archive: not wanted any more
    if (!clearPending(run, staging.m)) return true;
    const DeltaOutcome delta = stageDelta(run.lock, routed.settings(), staging.m, staging.url, staging.digest,
                                          run.store, run.store.pendingDir, staging.options);
    recordDelta(run.log, staging.m.version, delta);
    if (delta.fallback == DeltaFallback::none) {
        finishStage(run, staging);
        return true;
    }
    (void)discardPayloadDir(run.lock, run.store.pendingDir);
    // Past one retry budget already: a second one for the whole archive
    // would keep the lock for nothing. The next run begins again.
    if (delta.unreachable) {
        recordCheckFailed(run.log, "download", Error(delta.detail));
        return true;
    }
    return false;
}

// The whole archive, continued where a kept download of it stopped, unpacked
// into the pending directory and stamped.
void stageWholeArchive(const UpdaterRun& run, const RoutedSettings& routed, Staging& staging) {
    const manifest& m = staging.m;
    const KeptDownload& kept = run.store.keptDownload;
    recordDownloadStart(run.log, staging.url, m.archiveSize);
    if (auto downloaded = downloadKept(routed.settings(), staging.url, staging.digest, kept, staging.options);
        !downloaded) {
        recordDownloadEnd(run.log, staging.fetched, &downloaded.error());
        rememberIfRefused(run, staging, downloaded.error());
        recordCheckFailed(run.log, "download", downloaded.error());
        return;
    }
    recordDownloadEnd(run.log, staging.fetched, nullptr);
    // Both are gone before the lock is released; unpackAndStamp removes the
    // archive as soon as it has been unpacked.
    const RemoveOnExit record(kept.recordPath);
    RemoveOnExit archive(kept.path);

    if (!clearPending(run, m)) return;
    const std::string& pending = run.store.pendingDir;
    if (auto unpacked =
            unpackAndStamp(run.lock, archive, pending, m.version, staging.digest, &run.progress.archiverWatch());
        !unpacked) {
        (void)discardPayloadDir(run.lock, pending);
        rememberIfRefused(run, staging, unpacked.error());
        return stageFailed(run, m, unpacked.error());
    }
    finishStage(run, staging);
}

// Stages the release that `m` names for this build: by the delta road where it
// can be done exactly, otherwise the whole archive, once; never the delta
// road when a kept download of the archive waits to be continued (it costs
// less).
void stage(const UpdaterRun& run, const manifest& m, UpdateReason reason) {
    Staging staging{m, m.downloadURL(), m.checksum(), reason, {}};
    DownloadOptions& options = staging.options;
    options.expectedSize = m.archiveSize;
    options.clock = &run.clock;
    options.fetched = &staging.fetched;
    options.progress = [&progress = run.progress](std::int64_t, std::int64_t, double) { progress.beat(); };
    options.retrying = [&progress = run.progress](const Error&) { progress.beat(); };
    recordRetries(run.log, options);

    // The archive's host may be one that a PAC script sends another way.
    const RoutedSettings routed(run.settings, staging.url);
    if (!keptDownloadIsFor(run.store.keptDownload, staging.url, staging.digest) && m.index &&
        stageByDelta(run, routed, staging))
        return;
    stageWholeArchive(run, routed, staging);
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
    const UpdaterRun run{*lock, store, settings, clock, log, progress};

    const std::optional<SignedManifest> fetched = fetchForUpdate(run);
    if (!fetched) return;
    const manifest& m = fetched->decoded;
    PolicyFacts facts = readPolicyFacts(PolicyAsker::updater, store, std::string(installed), clock.wallNow());
    rememberManifest(run, *fetched, facts);
    const UpdateDecision decision = decideOn(run, m, facts, random);
    if (decision.action != UpdateAction::stage) return endWithoutStaging(run, m, decision);
    stage(run, m, decision.reason);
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
