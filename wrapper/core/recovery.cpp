#include "recovery.h"

#include <filesystem>
#include <optional>
#include <string>

#include "datadir.h"
#include "download.h"
#include "payload.h"
#include "staged_release.h"
#include "trial.h"
#include "platform/fs.h"

namespace tarvo {

namespace {

// Puts a complete payload back into the payload directory when a swap or an
// installation was cut between its renames.
void restorePayloadDir(const UpdateLock&, const Store& store, const EventLog& log) {
    const std::string& live = store.payloadDir;
    if (pathExists(live)) return;
    const auto restore = [&](const std::string& from, std::string_view action) {
        if (auto moved = renameNoReplace(from, live); !moved)
            log.record(kEventRecovery, {{"action", action}, {"outcome", "failed"}, LogField(moved.error())});
        else
            log.record(kEventRecovery, {{"action", action}, {"outcome", "done"}});
    };
    if (pathExists(store.oldDir)) {
        restore(store.oldDir, "restored_from_old");
    } else if (stampedVersion(store.previousDir)) {
        // A swap that keeps the copy it replaces, cut between its renames.
        restore(store.previousDir, "restored_from_previous");
    } else if (stampedVersion(store.sideDir)) {
        restore(store.sideDir, "rolled_forward");
    }
}

// Makes the marker name what the payload directory holds, and the payload
// directory vouch for it with its stamp.
void reconcileMarker(const UpdateLock& held, const Store& store, const EventLog& log) {
    const std::string& live = store.payloadDir;
    const bool readyWithoutPending = pathExists(store.pendingReady) && !pathExists(store.pendingDir);
    std::optional<std::string> holds = stampedVersion(live);
    if (!holds && pathExists(live)) {
        // A copy of an earlier launcher, which stamped nothing: the ready file
        // names it after that launcher's swap was cut before the marker,
        // otherwise the marker does.
        std::optional<std::string> named;
        if (readyWithoutPending) named = readyVersion(store);
        if (!named) named = installedVersion(store);
        // Stamped before any swap moves it aside: only a stamped copy is kept
        // to go back to when the update that replaces it fails.
        if (!named->empty()) (void)stampPayload(held, live, *named);
        holds = std::move(named);
    }
    if (holds && !holds->empty() && *holds != installedVersion(store)) {
        const auto marked = writeInstalledVersion(held, store, *holds);
        if (marked)
            log.record(kEventRecovery, {{"action", "marker_remade"}, {"version", *holds}, {"outcome", "done"}});
        else
            log.record(kEventRecovery, {{"action", "marker_remade"}, {"version", *holds}, {"outcome", "failed"},
                                        LogField(marked.error())});
    }
    // Only once the marker says so: until then the ready file is the record.
    if (readyWithoutPending) (void)discardStaged(held, store);
}

// A staging of an earlier launcher, which stamped nothing: its ready file,
// written once the pending directory was complete, names it. Stamped from it,
// the staged release reads as every other (staged_release.h).
void stampEarlierStaging(const UpdateLock& held, const Store& store, const EventLog& log) {
    if (!pathExists(store.pendingDir) || stampedVersion(store.pendingDir)) return;
    const auto version = readyVersion(store);
    if (!version) return;
    if (auto stamped = stampPayload(held, store.pendingDir, *version); !stamped)
        log.record(kEventRecovery, {{"action", "pending_stamped"}, {"version", *version}, {"outcome", "failed"},
                                    LogField(stamped.error())});
    else
        log.record(kEventRecovery, {{"action", "pending_stamped"}, {"version", *version}, {"outcome", "done"}});
}

// A kept download is the bytes and their record together; either alone is
// of no use.
void settleKeptDownload(const Store& store) {
    const KeptDownload& kept = store.keptDownload;
    if (pathExists(kept.path) != pathExists(kept.recordPath)) discardKept(kept);
}

// Temporary files of writers that were killed: the atomic writes' in the data
// directory and of the payload directory's stamp (written there by recovery;
// nothing else in it is ours to sweep), and the downloads' in the temporary
// directory.
void sweepAbandoned(const Store& store) {
    const std::filesystem::path data(store.dataDir);
    if (auto names = listDir(store.dataDir)) {
        for (const auto& name : *names)
            if (name.find(".tmp-") != std::string::npos) (void)removeAbandoned((data / name).string());
    }
    const std::string& live = store.payloadDir;
    const std::string stampWrite = payloadStamp(live) + ".tmp-";
    if (auto names = listDir(live)) {
        for (const auto& name : *names) {
            const std::string path = (std::filesystem::path(live) / name).string();
            if (path.starts_with(stampWrite)) (void)removeAbandoned(path);
        }
    }
    const std::string tmp = tempDir();
    if (auto names = listDir(tmp)) {
        for (const auto& name : *names)
            if (isTempArchiveName(name)) (void)removeAbandoned((std::filesystem::path(tmp) / name).string());
    }
}

}  // namespace

void recoverStore(const UpdateLock& held, const Store& store, const EventLog& log) {
    restorePayloadDir(held, store, log);
    // With the payload directory in place, what stands beside it is disposable.
    if (pathExists(store.payloadDir)) (void)discardPayloadDir(held, store.oldDir);
    (void)discardPayloadDir(held, store.sideDir);
    if (pathExists(store.pendingReady))
        stampEarlierStaging(held, store, log);
    else
        (void)discardStaged(held, store);  // a staging cut short
    reconcileMarker(held, store, log);
    settleTrial(held, store, log);
    settleKeptDownload(store);
    sweepAbandoned(store);
}

}  // namespace tarvo
