#include "trial.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ascii.h"
#include "datadir.h"
#include "line_records.h"
#include "payload.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tarvo {

namespace {

// Failed releases remembered, the oldest forgotten first: a manifest goes back
// to an old failed release rarely, and the file is read at every update check.
constexpr std::size_t kMaxFailedReleases = 32;

void rememberFailedRelease(const UpdateLock&, const Store& store, const std::string& version,
                           const std::string& checksum) {
    // Only a release whose archive is known can be recognised again; a version
    // text across lines could not be read back.
    if (checksum.empty() || version.find('\n') != std::string::npos) return;
    std::vector<FailedRelease> releases = failedReleases(store);
    const FailedRelease failed{lowerAscii(checksum), version};
    for (const auto& r : releases)
        if (r.checksum == failed.checksum && r.version == failed.version) return;  // a roll-back repeated
    releases.push_back(failed);
    keepNewest(releases, kMaxFailedReleases);
    std::string text;
    for (const auto& r : releases) text += r.checksum + " " + r.version + "\n";
    (void)writeFileAtomic(store.failedReleases, text, kMarkerMode);
}

}  // namespace

bool onTrial(const Store& store) {
    return pathExists(store.payloadDir) && stampedVersion(store.previousDir).has_value();
}

void recordTrial(const UpdateLock&, const Store& store, std::string_view version) {
    (void)writeFileAtomic(store.trialRecord, version, kMarkerMode);
}

Result<> endTrial(const UpdateLock& held, const Store& store) {
    if (auto discarded = discardPayloadDir(held, store.previousDir); !discarded) return discarded;
    // Last: until here the record, with the ready marker, tells a later start
    // that the copy proved itself.
    return removeFile(store.trialRecord);
}

Result<> rollBack(const UpdateLock& held, const Store& store) {
    const std::string& previous = store.previousDir;
    const std::optional<std::string> version = stampedVersion(previous);
    if (!version) return fail(previous + ": önceki sürüm yok");
    const std::string& live = store.payloadDir;
    if (const auto failed = stampedVersion(live)) {
        const auto checksum = readFile(payloadChecksum(live));
        rememberFailedRelease(held, store, *failed, checksum ? trimSpace(*checksum) : std::string());
    }
    if (auto back = moveIntoPlace(held, store, previous); !back) return back;
    // A marker that cannot be written now is made to agree by the next
    // recovery, from the stamp.
    (void)writeInstalledVersion(held, store, *version);
    (void)removeFile(store.trialRecord);
    return {};
}

void settleTrial(const UpdateLock& held, const Store& store, const EventLog& log) {
    const std::string& previous = store.previousDir;
    // The stamp goes first in a removal: an unstamped previous copy is what a
    // cut-short removal left, nothing to go back to.
    if (pathExists(previous) && !stampedVersion(previous)) (void)discardPayloadDir(held, previous);
    if (!onTrial(store)) {
        if (pathExists(store.trialRecord)) (void)removeFile(store.trialRecord);
        return;
    }
    const auto tried = readFile(store.trialRecord);
    const auto current = stampedVersion(store.payloadDir);
    if (!tried || !current || trimSpace(*tried) != *current) return;  // never opened: this start tries it
    // The ready marker outlives the launcher's wait only when the application
    // created it after the wait had ended, or when the launcher stopped before
    // it could end the trial: either way, the copy reported ready.
    if (pathExists(store.readyMarker)) {
        const auto ended = endTrial(held, store);
        log.record(kEventRecovery, {{"action", "trial_proved"}, {"version", *current},
                                    {"outcome", ended ? "done" : "failed"}});
        return;
    }
    // Never swapped under a running application: it may still come up.
    if (treeInUse(store.payloadDir)) return;
    if (auto back = rollBack(held, store); !back)
        log.record(kEventRecovery, {{"action", "trial_rolled_back"}, {"from", *current}, {"outcome", "failed"},
                                    LogField(back.error())});
    else
        log.record(kEventRecovery, {{"action", "trial_rolled_back"}, {"from", *current},
                                    {"to", installedVersion(store)}, {"outcome", "done"}});
}

std::vector<FailedRelease> failedReleases(const Store& store) {
    std::vector<FailedRelease> releases;
    auto text = readFile(store.failedReleases);
    if (!text) return releases;
    forEachLine(*text, [&](std::string_view raw) {
        const std::string line = trimSpace(raw);
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) return;
        releases.push_back({lowerAscii(line.substr(0, space)), trimSpace(std::string_view(line).substr(space + 1))});
    });
    return releases;
}

bool isFailedRelease(std::span<const FailedRelease> failed, std::string_view version, std::string_view checksum) {
    if (checksum.empty()) return false;
    const std::string wanted = lowerAscii(checksum);
    // Stamps, and so the versions remembered, are trimmed.
    const std::string release = trimSpace(version);
    for (const auto& r : failed)
        if (r.checksum == wanted && r.version == release) return true;
    return false;
}

bool isFailedRelease(const Store& store, std::string_view version, std::string_view checksum) {
    return isFailedRelease(failedReleases(store), version, checksum);
}

}  // namespace tarvo
