// What tarvo-status reports of a data directory: read as it stands, without
// the update lock, changing nothing, so that it can run beside a launcher or
// an updater. What they change meanwhile may show half-way (a swap between its
// renames reads as the interruption it would be); each record is read whole.
//
// Texts are Turkish and built from bytes only: no locale formats or folds them.
// Blocking file access; one thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "refused_archives.h"
#include "settings.h"
#include "store.h"
#include "trial.h"

namespace tarvo {

// A state that recovery acts on at the next start (recovery.h, its table),
// by a stable name and one Turkish line for support.
// The names, in the table's order: app_old_without_app, previous_without_app,
// side_without_app, old_beside_app, side_left, pending_without_ready,
// pending_unstamped, ready_without_pending, app_unstamped, stamp_not_marker, previous_unstamped,
// trial_record_without_trial, trial_not_opened, trial_ready, trial_running,
// trial_failed, download_without_record, record_without_download,
// abandoned_temporary (one per file).
struct Interruption {
    std::string state;
    std::string text;
};

struct StatusReport {
    std::string dataDir;
    bool legacyFolder = false;  // the data directory is the legacy folder, not yet moved
    std::string installedVersion;  // "" when nothing is installed
    std::string pendingVersion;    // the staged release (staged_release.h); "" when none
    // A copy on trial: its version, the previous copy's, and whether it has
    // been opened (.trial_version names it).
    struct Trial {
        std::string version;
        std::string previousVersion;
        bool opened = false;
    };
    std::optional<Trial> trial;
    // The kept manifest: none, its version when it verifies, or why it does not.
    enum class Kept { none, verified, unverified } kept = Kept::none;
    std::string keptVersion;
    // What the publisher said of it: its serial (0: none), its expiry ("" when
    // it never expires), whether it is halted.
    std::int64_t keptSerial = 0;
    std::string keptExpires;
    bool keptHalted = false;
    std::string keptError;
    std::vector<FailedRelease> failedReleases;
    std::vector<RefusedArchive> refusedArchives;
    // The last "check" event and the last event that carries an error, as the
    // log holds them (JSON objects); null when there is none.
    nlohmann::ordered_json lastCheck;
    nlohmann::ordered_json lastError;
    std::vector<Interruption> interruptions;
};

// Reads `store`; `legacyFolder` as storeAsFound resolved it. Never fails: what
// cannot be read reads as absent.
StatusReport readStatus(const Store& store, bool legacyFolder, const Settings& settings);

// The report in Turkish, one fact a line ("Kurulu sürüm: 1.0.0").
std::string statusText(const StatusReport& report);
// The same facts as one JSON object with stable English keys, newline-ended.
std::string statusJson(const StatusReport& report);

}  // namespace tarvo
