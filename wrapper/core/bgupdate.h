// The background updater. Every failure here is silent.
//
// The updater (updater mode) stages a newer payload in the pending directory and
// then writes the pending-ready file (staged_release.h); the staged swap at the
// start of window mode (swap.h) moves it into place. Each works only while it
// holds the update lock and skips its work when the lock is taken.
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
