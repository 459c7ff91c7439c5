// The background updater and the staged swap. Every failure here is silent.
//
// The updater (updater mode) stages a newer payload in the pending directory and
// then writes the pending-ready file; the staged swap (start of window mode)
// moves a ready pending directory into place. Each works only while it holds
// the update lock and skips its work when the lock is taken.
#pragma once

#include <string>
#include <string_view>

#include "clock.h"
#include "event_log.h"
#include "download.h"
#include "manifest.h"
#include "settings.h"
#include "store.h"
#include "platform/lock.h"

namespace tarvo {

// The first argument that selects updater mode, byte for byte.
inline constexpr std::string_view kUpdaterSwitch = "--bg-update";

// Window mode, first step of the flow. Under the update lock, taken without
// waiting (skipped when it is busy): completes or undoes what an interrupted
// installation, update or swap left (recovery.h), then swaps a ready pending
// update in, unless a process still runs from the payload directory. The
// copy it replaces is kept for the update's trial (trial.h). A swap, and one
// that waits (lock busy, the application running), go into `log`.
//
// A staged release that the publisher has halted or withdrawn since it was
// staged is not swapped in but removed. What decides is the fresher of
// `fetched` (what the service answered at this start; null when it was not
// asked or did not answer) and the kept manifest (kept_manifest.h, verified
// under the key of `settings`): the service's word reaches a staged copy
// before it is ever opened, and the kept one while the service is down.
void applyPendingUpdate(const Store& store, const EventLog& log = EventLog(),
                        const Settings& settings = builtInSettings(), const manifest* fetched = nullptr);
// The swap itself: moves a ready pending update into the payload directory,
// keeping the copy it replaces for the update's trial, and records its
// version; nothing while the application runs from the payload directory.
// The caller holds the update lock (`held`) and has run recovery, so the ready
// file stands beside a complete pending directory or not at all. True once
// swapped. The swap, or why it waits or failed, goes into `log`. A release
// that the fresher of `fetched` and the kept manifest halts or has withdrawn
// is removed instead (update_policy.h, stopsStaged).
bool swapPending(const UpdateLock& held, const Store& store, const EventLog& log = EventLog(),
                 const Settings& settings = builtInSettings(), const manifest* fetched = nullptr);
// Updater mode: stages the manifest's payload when it is newer than `installed`:
// unpacked into the pending directory of `store`, stamped, then the pending-ready file.
// The manifest comes from the update service that `settings` name. An archive
// whose bytes were refused (refused_archives.h) is left alone for a day while
// the manifest names it.
// Waits and the wall time are those of `clock`. Every step and decision goes
// into `log`; each run ends with a "check" event that says how it ended.
// A manifest older than the highest serial seen is neither kept nor acted on;
// any other is kept, its serial remembered (release_records.h). The draw for a
// rollout comes from `random`, once per version. A staged release that the
// manifest halts or has withdrawn is removed.
void backgroundUpdate(const Store& store, const Settings& settings, std::string_view installed,
                      const Clock& clock = systemClock(), const EventLog& log = EventLog(),
                      RandomSource& random = systemRandom());
// Starts this program again with "--bg-update", detached in a new session
// (stdio on the null device); does not wait and ignores a failure to start.
// The program file is the one the system reports; when it cannot tell,
// `argument0` (argument 0 of the command line, made absolute at process
// start); when that is empty too, nothing is started.
void spawnBackgroundUpdate(std::string_view argument0);

}  // namespace tarvo
