// What the launcher remembers of the publisher's manifests, for the update
// policy: the highest serial it has verified, so that an older manifest
// replayed on the line is never acted on again (it could hide a newer
// release, or undo a halt); and the rollout's draw, this installation's place
// in a staged rollout, drawn anew for each new version so that the same
// installations are not always first.
//
// Entries of the data directory (recovery.h has the table of them all):
//   .manifest_serial   (the store's manifestSerial) "<serial> <SHA-256 of the
//                      manifest's bytes>": the highest serial verified
//   .rollout_draw      (the store's rolloutDraw) "<n> <version>" a line: the
//                      draw for that version, n / 2^53 in [0, 1); the newest
//                      last, at most kDrawsKept of them
// Each is replaced whole by an atomic write.
//
// The writers change the store: the caller holds the update lock. Blocking
// file-system work. Failures of a write are returned; a record that cannot be
// read reads as none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "manifest.h"
#include "store.h"
#include "platform/lock.h"

namespace tarvo {

// The manifest with the highest serial verified so far.
struct SeenSerial {
    std::int64_t serial = 0;
    std::string digest;  // SHA-256 (hex) of its bytes
    bool operator==(const SeenSerial&) const = default;
};

// The record; nothing when none is kept or it does not read as one.
std::optional<SeenSerial> seenSerial(const Store& store);

// Records `m` (verified) as the highest serial seen when its serial is higher
// than the one recorded; nothing changes otherwise, or for a manifest without
// a serial.
Result<> noteSerial(const UpdateLock& held, const Store& store, const manifest& m);

// This installation's draw for a version: in [0, 1).
struct RolloutDraw {
    std::string version;
    double value = 0;
};

// Draws kept, one a version: a publisher who moves between two ramped
// releases (or a replay that alternates with the current manifest) must not
// give an installation a fresh chance at every change.
inline constexpr std::size_t kDrawsKept = 8;

// The draw kept for `version`; nothing when none is kept for it or the record
// does not read as one.
std::optional<RolloutDraw> rolloutDraw(const Store& store, std::string_view version);

// The draw for `version`: the one kept for that version, or a new one from
// `random`, kept beside the others (the oldest beyond kDrawsKept go). A draw
// that cannot be kept is still returned (the next run draws again; a rollout
// only ever grows). Only for a manifest that is acted on: every draw is a
// chance to pass the ramp.
RolloutDraw drawForVersion(const UpdateLock& held, const Store& store, std::string_view version,
                           RandomSource& random);

}  // namespace tarvo
