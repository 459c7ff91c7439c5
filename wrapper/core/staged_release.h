// The staged release: a complete pending directory and the ready file that
// names its version (bgupdate.h stages it, swap.h swaps it in). Read and
// discarded here only, so that the updater, the start, the forced road and
// the status tool agree on what is staged.
//
// Threads: any; blocking file access.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "store.h"
#include "platform/lock.h"

namespace tarvo {

// A release as the store knows it: a version and its archive's checksum.
struct KnownRelease {
    std::string version;
    std::string checksum;  // "" when not recorded
    bool operator==(const KnownRelease&) const = default;
};

// The release staged and ready for its swap: the ready file's text, trimmed,
// when the pending directory's stamp names that very version, with the
// checksum recorded beside the stamp. Nothing otherwise: no ready file, no
// pending directory, or one that does not vouch for the ready file's
// version. An earlier launcher's staging carries no stamp; recovery stamps it
// from its ready file (recovery.h), so it counts from the start's recovery
// on. Needs no lock: each file is read whole.
std::optional<KnownRelease> stagedRelease(const Store& store);

// The ready file's text, trimmed; nothing when it cannot be read. For
// recovery, which reads it without a complete pending directory beside it.
std::optional<std::string> readyVersion(const Store& store);

// Marks the pending directory, stamped with `version`, as ready: writes
// `version` into the ready file (atomically). The caller holds the update
// lock (`held`).
Result<> writePendingReady(const UpdateLock& held, const Store& store, std::string_view version);

// Discards whatever is staged: the ready file first, then the pending
// directory (its stamp first, payload.h), so that the ready file never stands
// beside a pending directory that is going. When the ready file cannot be
// removed, the directory is left as it is and that error returned. Either
// may be absent already. The caller holds the update lock (`held`).
Result<> discardStaged(const UpdateLock& held, const Store& store);

}  // namespace tarvo
