// The store: the data directory, resolved once per process, and the paths of
// its entries (recovery.h has the table of them all and who changes each).
//
// The entry point resolves it (openStore, datadir.h) after the legacy folder's
// move and hands it down; nothing below the entry point reads HOME or derives
// a path of its own. A legacy folder that appears while a process runs is
// therefore moved at the next start, not at once. A test builds one on its
// temporary folder (Store::in).
//
// The update lock, required by the type: a function that changes what decides
// which copy runs takes the lock's token (`const UpdateLock&`, platform/lock.h),
// so that such a change without the lock does not compile. That covers the
// payload, side, old, pending and previous directories (installation, swap,
// staging, roll-back, discards), the installed-version marker, the
// pending-ready file and the update policy's records (failed releases, refused
// archives, the highest serial seen, the rollout's draw). A start decides from what it reads without the lock.
//
// Exempt writers, which never wait for the lock, because a start is never held
// up by a running updater:
//   - the hand-off files (managed-launch flag, ready marker): written and
//     removed around the application's opening, which no lock may hold back;
//   - a kept manifest that does not verify, removed by whichever start or
//     updater finds it (keptManifest, kept_manifest.h): a damaged copy must not cost every start the same
//     check again, and removing it changes no decision, since it reads as none;
//   - the trial record: a start keeps it under the lock taken without
//     waiting, and skips it when the lock is busy (a later start tries again);
//   - the event log: every process appends to it (event_log.h);
//   - the progress record: only its time moves, and only the lock's holder or
//     a start about to hold it moves it (progress_record.h);
//   - the data directory itself, created by whoever needs it first.
//
// Plain values: copy freely; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// A download kept across runs of the background updater: the bytes so far in
// `path`, and in `recordPath` what they are (the URL, the expected digest, the
// first response's validator) so that a later run can continue them
// (downloadKept, download.h). Both lie in the data directory; the caller holds
// the update lock throughout.
struct KeptDownload {
    std::string path;
    std::string recordPath;
};

struct Store {
    std::string dataDir;         // the data directory
    std::string payloadDir;      // "app"
    std::string versionMarker;   // ".installed_version"
    std::string managedFlag;     // ".managed_launch"
    std::string readyMarker;     // ".ui_ready"
    std::string lockFile;        // ".update.lock"
    std::string progressRecord;  // ".update.progress" (progress_record.h)
    // Beside the payload directory, its path with a suffix appended as text:
    std::string sideDir;      // "app.new": an archive being unpacked by an installation
    std::string oldDir;       // "app.old": the previous payload between the two renames of a swap
    std::string previousDir;  // "app.previous": the copy kept for a trial (trial.h)
    std::string pendingDir;   // "app.pending": a staged update (staged_release.h)
    std::string pendingReady; // "app.pending.ready": its version, once complete
    // "app.download" and "app.download.record": the updater's download kept
    // across its runs (bgupdate.h).
    KeptDownload keptDownload;
    std::string trialRecord;       // ".trial_version" (trial.h)
    std::string failedReleases;    // ".failed_releases" (trial.h)
    std::string keptManifestFile;  // ".kept_manifest" (kept_manifest.h)
    std::string refusedArchives;   // ".refused_archives" (refused_archives.h)
    std::string manifestSerial;    // ".manifest_serial" (release_records.h)
    std::string rolloutDraw;       // ".rollout_draw" (release_records.h)
    std::string proxyRoute;        // ".proxy_route" (network_route.h)
    std::string eventLog;          // "events.jsonl", and "events.jsonl.1" before it (event_log.h)

    // The entries of the data directory `dir`, taken as given: nothing is
    // resolved, moved or created.
    static Store in(std::string_view dir);
};

}  // namespace tarvo
