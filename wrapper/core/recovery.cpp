#include "recovery.h"

#include <optional>
#include <string>

#include "bgupdate.h"
#include "datadir.h"
#include "download.h"
#include "payload.h"
#include "trial.h"
#include "platform/fs.h"

namespace tarvo {

namespace {

bool exists(const std::string& path) { return statPath(path).has_value(); }

// Puts a complete payload back into the payload directory when a swap or an
// installation was cut between its renames.
void restorePayloadDir() {
    const std::string live = payloadDir();
    if (exists(live)) return;
    if (exists(oldDir())) {
        (void)renameNoReplace(oldDir(), live);
    } else if (stampedVersion(previousDir())) {
        // A swap that keeps the copy it replaces, cut between its renames.
        (void)renameNoReplace(previousDir(), live);
    } else if (stampedVersion(sideDir())) {
        (void)renameNoReplace(sideDir(), live);
    }
}

// Makes the marker name what the payload directory holds, and the payload
// directory vouch for it with its stamp.
void reconcileMarker() {
    const std::string live = payloadDir();
    const bool readyWithoutPending = exists(pendingReady()) && !exists(pendingDir());
    std::optional<std::string> holds = stampedVersion(live);
    if (!holds && exists(live)) {
        // A copy of an earlier launcher, which stamped nothing: the ready file
        // names it after that launcher's swap was cut before the marker,
        // otherwise the marker does.
        std::optional<std::string> named;
        if (readyWithoutPending) {
            if (auto ready = readFile(pendingReady())) named = trimSpace(*ready);
        }
        if (!named) named = installedVersion();
        // Stamped before any swap moves it aside: only a stamped copy is kept
        // to go back to when the update that replaces it fails.
        if (!named->empty()) (void)stampPayload(live, *named);
        holds = std::move(named);
    }
    if (holds && !holds->empty() && *holds != installedVersion())
        (void)writeFileAtomic(versionMarker(), *holds, kMarkerMode);
    // Only once the marker says so: until then the ready file is the record.
    if (readyWithoutPending) (void)removeFile(pendingReady());
}

// A kept download is the bytes and their record together; either alone is
// of no use.
void settleKeptDownload() {
    const KeptDownload kept = keptDownload();
    if (exists(kept.path) != exists(kept.recordPath)) discardKept(kept);
}

// Temporary files of writers that were killed: the atomic writes' in the data
// directory and of the payload directory's stamp (written there by recovery;
// nothing else in it is ours to sweep), and the downloads' in the temporary
// directory.
void sweepAbandoned() {
    const std::string data = dataDir();
    if (auto names = listDir(data)) {
        for (const auto& name : *names)
            if (name.find(".tmp-") != std::string::npos) (void)removeAbandoned(joinPath({data, name}));
    }
    const std::string live = payloadDir();
    const std::string stampWrite = payloadStamp(live) + ".tmp-";
    if (auto names = listDir(live)) {
        for (const auto& name : *names) {
            const std::string path = joinPath({live, name});
            if (path.starts_with(stampWrite)) (void)removeAbandoned(path);
        }
    }
    const std::string tmp = tempDir();
    if (auto names = listDir(tmp)) {
        for (const auto& name : *names)
            if (isTempArchiveName(name)) (void)removeAbandoned(joinPath({tmp, name}));
    }
}

}  // namespace

void recoverStore(const UpdateLock& held) {
    restorePayloadDir();
    // With the payload directory in place, what stands beside it is disposable.
    if (exists(payloadDir())) (void)discardPayloadDir(oldDir());
    (void)discardPayloadDir(sideDir());
    if (!exists(pendingReady())) (void)discardPayloadDir(pendingDir());
    reconcileMarker();
    settleTrial(held);
    settleKeptDownload();
    sweepAbandoned();
}

}  // namespace tarvo
