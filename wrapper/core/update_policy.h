// Whether a verified manifest is acted on: the one place that decides it, for
// the background updater (stage it or not), for the start (force a
// reinstallation before opening the installed copy, or not) and for the choice
// between a fetched and a kept manifest. Everything the answer depends on is
// an argument, read from the store by the caller (readPolicyFacts), so that
// the rules can be read, and tested, as one table.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest.h"
#include "refused_archives.h"
#include "release_records.h"
#include "staged_release.h"
#include "store.h"
#include "trial.h"
#include "update_reason.h"

namespace tarvo {

// Who asks. The updater stages; the start only ever forces, and leaves the
// rest to the updater it starts.
enum class PolicyAsker { updater, start };

enum class UpdateAction {
    none,    // nothing to do with this manifest
    stage,   // download and stage its payload for the next start (updater)
    force,   // the installed copy must not open: install this one first (start)
    refuse,  // the manifest cannot be acted on at all (updater)
    unstage, // remove the staged copy of this release: it is halted (updater)
};

// What a clock that is off may be wrong by: a manifest counts as expired only
// this long after its "expires".
inline constexpr std::chrono::hours kExpiryGrace{48};

// The name of an action in the event log: "stage", ... (a reason's:
// update_reason.h).
std::string_view actionName(UpdateAction action);

struct UpdateDecision {
    UpdateAction action = UpdateAction::none;
    UpdateReason reason = UpdateReason::notNewer;
    bool operator==(const UpdateDecision&) const = default;
};

// What the decision depends on besides the manifest.
struct PolicyFacts {
    std::string installed;                   // the installed version, "" when none
    std::optional<KnownRelease> pending;     // the update staged and ready for its swap (stagedRelease)
    std::vector<FailedRelease> failedReleases;
    std::vector<RefusedArchive> refusedArchives;
    std::chrono::system_clock::time_point now;  // wall time, UTC
    std::optional<SeenSerial> seen;              // the highest serial verified (release_records.h)
    // This installation's draw, for the version it names; the updater draws
    // (drawForVersion) only when the rollout is what decides, and asks again.
    std::optional<RolloutDraw> draw;
};

// Reads from `store` the facts that `asker`'s rules use (no lock needed: a
// reader sees whole files; the start, on its every run, reads only the failed
// releases and the serial seen), with `installed` as the caller knows it and
// `now` from the caller's clock.
PolicyFacts readPolicyFacts(PolicyAsker asker, const Store& store, std::string installed,
                            std::chrono::system_clock::time_point now);

// Why `m` cannot be installed or staged at all: noVersion or noArchive (for
// the built-in platform), staleSerial (a replay), expired; nothing when it can. The
// installation roads show it as their error; the updater refuses the
// manifest or, for a replay, leaves it. A halt or a rollout holds no
// installation back: a new user gets the release the manifest names.
// With `versionRequired` false (the first installation), a manifest without a
// version is usable: it installs with an empty marker, and the next start
// takes the first-installation road again.
std::optional<UpdateReason> unusableManifest(const manifest& m, const PolicyFacts& facts, bool versionRequired = true);

// What an installation road shows when it cannot install from `m` for `why`,
// a reason of unusableManifest, with what the manifest and `facts` say of it
// ("version yok", "<platform> için download_url/checksum yok", the serials of
// a replay, the expiry). Any other reason shows its own words
// (update_reason.h), never another reason's.
Error unusableManifestError(UpdateReason why, const manifest& m, const PolicyFacts& facts);

// Whether `m` is older than the highest serial seen (`seen`): a lower serial,
// no serial once one was seen, or the same serial with other bytes.
bool replayedManifest(const manifest& m, const std::optional<SeenSerial>& seen);

// Whether `m` has expired at `now`, the grace allowed.
bool expiredManifest(const manifest& m, std::chrono::system_clock::time_point now);

// The share, in [0, 1], of installations that may stage a release under
// `rollout` at `now`: 0 until its start, growing linearly to 1 its hours later.
double rolloutShare(const schema::Rollout& rollout, std::chrono::system_clock::time_point now);

// The decision on `m`, whose archive is the one for the built-in platform.
//
// Both: none for a replay (staleSerial): the start opens the installed copy.
//
// The start: force when the installed copy is older than "min_version"
// (belowMinimum), unless the manifest's own version falls short of its
// minimum (it would reinstall at every start, for ever: nothingForced), the
// release was rolled back from (failedRelease: the installed copy still
// starts where that one did not), the manifest has expired (expired: an
// expired manifest never blocks a start) or the release is halted (halted);
// none otherwise. A rollout never holds the forced road back. A forced
// manifest without an archive for the platform is still forced: the forced
// road shows why it cannot install it.
//
// The updater, in this order: refuse without a version (noVersion), without
// an archive for the platform (noArchive) or when expired (expired); none
// when not newer than the installed copy (notNewer); for a halted release
// unstage when it is the one staged, none otherwise (halted); none when the
// same release (version and checksum) is staged already (alreadyStaged), when
// rolled back from (failedRelease), when its archive was refused for its bytes
// within the back-off before `now` (refusedArchive), or when its rollout's
// share has not reached the draw for its version (rolloutWaits; a release that
// forces the installed copy does not wait); stage otherwise (newerRelease).
// Where the answer would be none, a staged release later than the version
// that a manifest with a serial names was withdrawn by the publisher since
// it was staged: unstage (withdrawn).
UpdateDecision decideUpdate(PolicyAsker asker, const manifest& m, const PolicyFacts& facts);

// The start, before it swaps in the staged release `staged` (its version):
// whether `latest`, the fresher of the manifest fetched at this start and the
// kept one, stops it: it halts that very release, or, under a serial, names
// an earlier version (the staged one was withdrawn). A replayed manifest
// stops nothing.
bool stopsStaged(const manifest& latest, std::string_view staged, const PolicyFacts& facts);

// The fresher of a fetched and a kept manifest: the higher serial (absent
// counts as 0), whatever the versions, so that a publisher can withdraw a
// release; on the same serial the higher version, the fetched one on a tie.
// Either may be missing.
std::optional<manifest> fresherManifest(std::optional<manifest> fetched, std::optional<manifest> kept);

}  // namespace tarvo
