// A new copy on trial. A staged swap or a forced reinstallation that replaces
// a complete copy keeps it as the previous copy (previousDir, store.h)
// instead of discarding it: the new copy is on trial until it has been opened
// and has reported ready. Then the previous copy goes. When the new copy fails
// instead, the previous copy is put back (a roll-back) and the failed release
// is remembered by version and archive checksum, so that no road installs that
// same archive again; a release under any other checksum or version is taken
// as usual.
//
// Entries of the data directory (recovery.h has the table of them all):
//   app.previous/       the copy to go back to, stamped like the payload
//   .trial_version      the version of the copy on trial, once it has been
//                       opened: a later start that finds nothing running from
//                       it and no ready marker rolls back before opening
//   .failed_releases    the releases rolled back from, one per line:
//                       "<checksum> <version>", the newest last
//
// Everything here but failedReleases, isFailedRelease and onTrial changes the store: the
// caller holds the update lock. Blocking file-system work; flow thread in
// window mode, the updater's thread in updater mode. Every failure is silent
// or returned, never shown.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "event_log.h"
#include "store.h"
#include "platform/lock.h"

namespace tarvo {

// Whether the payload directory holds a copy on trial: a complete (stamped)
// previous copy stands beside it.
bool onTrial(const Store& store);

// The copy on trial, `version`, has been opened: a start that later finds it
// neither running nor reported ready takes that for a failure.
void recordTrial(const UpdateLock& held, const Store& store, std::string_view version);

// The copy on trial reported ready: the previous copy and the record go, the
// stamp of the previous copy first. Fails with the removal's error; a later
// start finishes it (settleTrial), seeing the ready marker.
Result<> endTrial(const UpdateLock& held, const Store& store);

// Puts the previous copy back into the payload directory (moveIntoPlace,
// payload.h) and writes its version into the installed-version marker. The
// release on trial is remembered as failed first, so a roll-back cut short
// and repeated by a later start still remembers it; a copy whose checksum was
// never recorded (staged by an earlier launcher) cannot be, and is only
// rolled back from. Fails when there is no previous copy, or with the swap's
// error (the payload directory is unchanged then).
Result<> rollBack(const UpdateLock& held, const Store& store);

// Recovery at start (recovery.h), once the payload directory is in place and
// its marker agrees: removes a previous copy whose removal was cut short and
// a record without a trial; a copy on trial that has been opened is ended
// when it reported ready after the launcher stopped waiting (the ready marker
// is still there), left alone while anything runs from it, and rolled back
// otherwise. A copy on trial never opened is left to the coming start.
// Either end goes into `log` (recovery.h).
void settleTrial(const UpdateLock& held, const Store& store, const EventLog& log = EventLog());

// A release rolled back from, as remembered.
struct FailedRelease {
    std::string checksum;  // lower case
    std::string version;
};

// The releases rolled back from, the oldest first; none when the record is
// missing or unreadable.
std::vector<FailedRelease> failedReleases(const Store& store);

// Whether the release `version` with the archive checksum `checksum` (letter
// case aside) is among `failed`, or was rolled back from in `store`.
bool isFailedRelease(std::span<const FailedRelease> failed, std::string_view version, std::string_view checksum);
bool isFailedRelease(const Store& store, std::string_view version, std::string_view checksum);

}  // namespace tarvo
