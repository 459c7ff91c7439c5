// The background updater and the staged swap. Every failure here is silent.
//
// The updater (updater mode) stages a newer payload in the pending directory and
// then writes the pending-ready file; the staged swap (start of window mode)
// moves a ready pending directory into place. Each works only while it holds
// the update lock and skips its work when the lock is taken.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// The first argument that selects updater mode, byte for byte.
inline constexpr std::string_view kUpdaterSwitch = "--bg-update";

std::string pendingDir();    // payload directory + ".pending"
std::string pendingReady();  // payload directory + ".pending.ready"

// Window mode, first step of the flow. Under the update lock, taken without
// waiting (skipped when it is busy): completes or undoes what an interrupted
// installation, update or swap left (recovery.h), then swaps a ready pending
// update in, unless a process still runs from the payload directory.
void applyPendingUpdate();
// Updater mode: stages the manifest's payload when it is newer than `installed`:
// unpacked into the pending directory, stamped, then the pending-ready file.
void backgroundUpdate(std::string_view platform, std::string_view installed);
// Starts this program again with "--bg-update", detached in a new session
// (stdio on the null device); does not wait and ignores a failure to start.
// The program file is the one the system reports; when it cannot tell, argument
// 0 as given to setProgramArgument0; when neither is known, nothing is started.
void spawnBackgroundUpdate();
// Records argument 0 of the command line as the fallback of
// spawnBackgroundUpdate. Called by the entry point at process start; a relative
// path is made absolute against the working directory of that moment.
// Thread-safe.
void setProgramArgument0(std::string_view arg0);

}  // namespace tarvo
