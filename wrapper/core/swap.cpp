#include "swap.h"

#include <optional>
#include <string>

#include "clock.h"
#include "datadir.h"
#include "kept_manifest.h"
#include "payload.h"
#include "recovery.h"
#include "staged_release.h"
#include "update_policy.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tarvo {

namespace {

// The publisher may have halted or withdrawn `version` since it was staged:
// the service says so when it answered this start, and what the updater kept
// last says so while it cannot be reached. The fresher of the two decides.
std::optional<std::string_view> stoppedByPublisher(const Store& store, const Settings& settings,
                                                   const manifest* fetched, std::string_view version) {
    const std::optional<manifest> latest =
        fresherManifest(fetched != nullptr ? std::optional<manifest>(*fetched) : std::nullopt,
                        keptManifest(store, settings));
    if (!latest ||
        !stopsStaged(*latest, version, readPolicyFacts(PolicyAsker::start, store, "", systemClock().wallNow())))
        return std::nullopt;
    return latest->halted ? "halted" : "withdrawn";
}

}  // namespace

bool swapPending(const UpdateLock& held, const Store& store, const EventLog& log, const Settings& settings,
                 const manifest* fetched) {
    const std::optional<KnownRelease> staged = stagedRelease(store);
    if (!staged) return false;
    const std::string& version = staged->version;

    if (const auto stopped = stoppedByPublisher(store, settings, fetched, version)) {
        if (auto discarded = discardStaged(held, store); !discarded)
            log.record(kEventSwap, {{"version", version}, {"outcome", "failed"}, LogField(discarded.error())});
        else
            log.record(kEventSwap, {{"version", version}, {"outcome", "removed"}, {"reason", *stopped}});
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
    (void)discardStaged(held, store);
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

}  // namespace tarvo
