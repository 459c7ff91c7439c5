// The data directory and the hand-off to the application.
//
// The data directory is resolved once per process, by the entry point
// (openStore), into a Store (store.h) that everything below it is handed. A
// legacy folder that appears while a process runs is therefore moved at the
// next start. Threads: any.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "store.h"
#include "platform/lock.h"
#include "platform/process.h"

namespace tarvo {

// The data directory's folder, and the legacy one that a start moves into its
// place.
inline constexpr std::string_view kDataFolder = "TARVO";
inline constexpr std::string_view kLegacyDataFolder = "TARVO-PT";

// <root>/Library/Application Support/<folder>, cleaned; relative when `root`
// is empty.
std::string dataDirFor(std::string_view root, std::string_view folder);
// The store in the "TARVO" folder under `root` (platform/fs.h, dataRoot),
// after moving a legacy "TARVO-PT" into its place when only the legacy one
// exists; in the legacy folder when that move fails, unless another start
// moved it first. Creates nothing else; never fails.
Store openStore(std::string_view root);
// The store that openStore would use, for a reader that changes nothing (a
// status report while a launcher runs): the "TARVO" folder when it exists,
// else the legacy "TARVO-PT" when that exists, else the "TARVO" folder. Moves
// and creates nothing; never fails.
Store storeAsFound(std::string_view root);

// Marker files (installed version, managed launch, pending ready) are plain
// version texts, readable by all, written by the owner.
inline constexpr unsigned kMarkerMode = 0644;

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
std::string installedVersion(const Store& store);
// Writes `version` into the installed-version marker (atomically, kMarkerMode).
// The caller holds the update lock (`held`).
Result<> writeInstalledVersion(const UpdateLock& held, const Store& store, std::string_view version);
// Forgets the installed copy: removes the installed-version marker, then the
// payload's stamp, so that recovery (recovery.h) does not make the copy the
// installed one again from its stamp. The files stay until an installation
// replaces them. The caller holds the update lock (`held`).
Result<> forgetInstalledCopy(const UpdateLock& held, const Store& store);

// Before opening: creates the data directory, removes a stale ready marker and
// writes `version` into the managed-launch flag. Errors are ignored. Needs no
// lock (store.h, exempt writers).
void prepareHandoff(const Store& store, std::string_view version);

// Opens the installed payload (platform/opener.h) detached, without waiting;
// the started application comes back to be watched. Fails only when it cannot
// be started (missing, not executable).
Result<RunningProgram> launch(const Store& store);

}  // namespace tarvo
