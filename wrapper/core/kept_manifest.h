// The last manifest that the background updater verified, kept in the data
// directory so that a start without the update service still knows what the
// service said last (a forced update above all).
//
// The file holds the signature header's value on its first line and the
// manifest's exact bytes after it. It is trusted no more than a fetched
// manifest: every read verifies the signature again under the built-in key.
//
// Threads: any; blocking file access. The file is the store's keptManifestFile. Writing replaces the file atomically,
// so a reader sees the old manifest or the new one, never a torn one.
#pragma once

#include <optional>
#include <string>

#include "error.h"
#include "manifest.h"
#include "settings.h"
#include "store.h"
#include "platform/lock.h"

namespace tarvo {

// Keeps `verified` (a manifest whose signature has been verified) in place of
// the one kept before. Fails with the error of the write, or when the
// signature value cannot stand on one line (a fetched one always can). The
// caller holds the update lock (`held`): the updater.
Result<> keepManifest(const UpdateLock& held, const Store& store, const SignedManifest& verified);

// The kept manifest as it stands, its signature verified again under the key
// of `settings`: nothing when none is kept, the manifest when it verifies, and
// otherwise why not (it cannot be read whole, is malformed, or does not
// verify). Changes nothing: for a reader that only reports.
Result<std::optional<manifest>> readKeptManifest(const Store& store, const Settings& settings);

// The kept manifest as readKeptManifest finds it; nothing when none is kept.
// One that fails there is removed (an error of the removal is ignored) and
// reads as none: a damaged or tampered copy never counts, and never costs a
// later start the same check again. That removal needs no lock (store.h,
// exempt writers).
std::optional<manifest> keptManifest(const Store& store, const Settings& settings);

}  // namespace tarvo
