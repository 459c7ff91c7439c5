/*
 * Derives a store's paths from one directory text by joining and appending alone, without touching
 * the disk.
 */
#include "store.h"

#include <filesystem>

namespace tarvo {

namespace {

// `name` must be relative: an absolute one would replace `dir` in the join.
std::string inDir(const std::filesystem::path& dir, std::string_view name) { return (dir / name).string(); }

}  // namespace

Store Store::in(std::string_view dirText) {
    const std::filesystem::path dir(dirText);
    Store s;
    // Kept exactly as given: "/data/" keeps its slash here, while the joins below give
    // "/data/app".
    s.dataDir = std::string(dirText);
    s.payloadDir = inDir(dir, "app");
    s.versionMarker = inDir(dir, ".installed_version");
    s.managedFlag = inDir(dir, ".managed_launch");
    s.readyMarker = inDir(dir, ".ui_ready");
    s.lockFile = inDir(dir, ".update.lock");
    s.progressRecord = inDir(dir, ".update.progress");
    // Text suffixes turn "/data/app" into "/data/app.new", a sibling that stays put when the
    // payload directory is renamed.
    s.sideDir = s.payloadDir + ".new";
    s.oldDir = s.payloadDir + ".old";
    s.previousDir = s.payloadDir + ".previous";
    s.pendingDir = s.payloadDir + ".pending";
    s.pendingReady = s.payloadDir + ".pending.ready";
    s.keptDownload = {s.payloadDir + ".download", s.payloadDir + ".download.record"};
    s.trialRecord = inDir(dir, ".trial_version");
    s.failedReleases = inDir(dir, ".failed_releases");
    s.keptManifestFile = inDir(dir, ".kept_manifest");
    s.refusedArchives = inDir(dir, ".refused_archives");
    s.manifestSerial = inDir(dir, ".manifest_serial");
    s.rolloutDraw = inDir(dir, ".rollout_draw");
    s.proxyRoute = inDir(dir, ".proxy_route");
    s.eventLog = inDir(dir, "events.jsonl");
    return s;
}

}  // namespace tarvo
