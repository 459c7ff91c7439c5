// The data directory and the hand-off to the application.
//
// Every path is resolved afresh on each call (the legacy folder may move at
// any call); nothing is cached and no path operation fails. Threads: any.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "platform/process.h"

namespace tarvo {

// HOME/Library/Application Support/<folder>, cleaned; relative when HOME is unset or empty.
std::string dataDirFor(std::string_view folder);
// The "TARVO" folder, after moving a legacy "TARVO-PT" into its place when
// only the legacy one exists (the legacy path when that move fails).
std::string dataDir();

// Marker files (installed version, managed launch, pending ready) are plain
// version texts, readable by all, written by the owner.
inline constexpr unsigned kMarkerMode = 0644;

std::string payloadDir();     // "app"
std::string versionMarker();  // ".installed_version"
std::string managedFlag();    // ".managed_launch"
std::string readyMarker();    // ".ui_ready"
std::string lockFile();       // ".update.lock"
// ".update.progress": the lock holder shows progress here (progress_record.h).
std::string progressRecord();

// Beside the payload directory, its path with a suffix appended as text:
std::string sideDir();  // "app.new": an archive being unpacked by an installation
std::string oldDir();   // "app.old": the previous payload between the two renames of a swap
// "app.previous": the last copy that proved itself, kept while the payload
// directory holds a newer one that has not yet (trial.h).
std::string previousDir();

// Inside a payload directory (installed, side or pending): the version of the
// payload it holds. Written only once the payload is completely unpacked and
// on disk, so it vouches for the directory, and it moves with the directory in
// every rename: whatever an interruption leaves, the payload directory itself
// tells which version it holds (recovery.h).
std::string payloadStamp(std::string_view dir);
// Beside the stamp: the SHA-256 that the manifest gave for the archive the
// payload was unpacked from, written before the stamp; absent in payloads of
// earlier launchers.
std::string payloadChecksum(std::string_view dir);

// The installed version text, trimmed; "" when nothing is installed.
std::string installedVersion();

// Before opening: creates the data directory, removes a stale ready marker and
// writes `version` into the managed-launch flag. Errors are ignored.
void prepareHandoff(std::string_view version);

// Opens the installed payload (platform/opener.h) detached, without waiting;
// the started application comes back to be watched. Fails only when it cannot
// be started (missing, not executable).
Result<RunningProgram> launch();

}  // namespace tarvo
