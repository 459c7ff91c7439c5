// The payload store: unpacking an archive with the system archiver into a side
// directory and swapping it into the payload directory by renames, with
// roll-back. The payload directory never holds a partly unpacked copy.
//
// Threads: blocking; flow thread in window mode, main thread in updater mode.
// Takes no lock: whatever changes a payload directory of the store takes the
// caller's token of it (`held`, store.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "store.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/process.h"

namespace tarvo {

// Runs `command` to its end (stdin the null device, stdout and stderr captured
// together), calling `watch` meanwhile when given (platform/process.h). Fails
// with "<command>: <how it failed> (<trimmed output>)".
Result<> run(const std::string& command, const std::vector<std::string>& args, const WorkWatch* watch = nullptr);

// Unpacks the payload `archive` into `dest` (created with its parents, 0755)
// and fails unless what it unpacked is a payload:
// - an archive that is not a zip (checkZipArchive) is refused before the
//   archiver runs, and `dest` is not created;
// - an archiver failure is "<archiver>: <how it ended> (<its output>)"
//   (platform/archiver.h);
// - a tree without the program (checkPayloadTree) fails after unpacking.
// After a failure `dest` may hold a partial tree; removing it is the caller's.
// `watch` watches the archiver while it runs (the holder's progress record).
Result<> extractPayload(const std::string& archive, const std::string& dest, const WorkWatch* watch = nullptr);

// Succeeds when the file `path` begins as a zip archive does. Reads only the
// first bytes: whether the rest is sound is the archiver's to find out. Fails
// with "<path>: zip arşivi değil" (ArchiveRefusal::notAZip, archive_refusal.h),
// or with the error of opening or reading it.
Result<> checkZipArchive(const std::string& path);

// Succeeds when `dir` holds kPayloadProgram (platform/opener.h) as a regular file (a symlink counts
// by its target) that its owner may execute. Fails with "tarvo.app/AppRun yok"
// when it is missing, "tarvo.app/AppRun çalıştırılabilir bir dosya değil" when
// it is something else (both ArchiveRefusal::noProgram: what the archive
// holds is at fault), or with the error of stat(2) (other than ENOENT and
// ENOTDIR) unchanged.
Result<> checkPayloadTree(const std::string& dir);

// What becomes of the copy that a swap replaces.
enum class Replaced {
    discard,  // removed once the new copy is in place
    // Kept as the previous copy (previousDir) for the new one's trial
    // (trial.h), when it is complete (stamped) and no previous copy is kept
    // already; otherwise discarded. So the previous copy is always the last
    // one that proved itself.
    keepAsPrevious,
};

// Unpacks `archive` beside the payload directory, stamps it with `version`
// (and the archive's `checksum`, when given) once it is on disk, and swaps it
// in. The archive is removed as soon as it has been unpacked (unpackAndStamp);
// on a failure before that it stays with its owner. Runs under the update lock
// (the caller holds it: `held`).
Result<> installPayload(const UpdateLock& held, const Store& store, RemoveOnExit& archive, std::string_view version,
                        std::string_view checksum = {}, Replaced replaced = Replaced::discard,
                        const WorkWatch* watch = nullptr);
// The same for an archive that the caller keeps: it is not removed.
Result<> installPayload(const UpdateLock& held, const Store& store, const std::string& archive,
                        std::string_view version, std::string_view checksum = {},
                        Replaced replaced = Replaced::discard);

// extractPayload of `archive` into `dir`, then the archive's removal, then
// stampPayload of `dir`. The removal comes before the stamp's flush to the
// disk, so that the archive's pages, where it lies on the same file system,
// are dropped rather than written out for nothing. On a failure to unpack the
// archive stays with its owner; removing `dir` is the caller's. The caller
// holds the update lock (`held`).
Result<> unpackAndStamp(const UpdateLock& held, RemoveOnExit& archive, const std::string& dir, std::string_view version,
                        std::string_view checksum = {}, const WorkWatch* watch = nullptr);

// Moves the complete payload in `incoming` into the payload directory by two
// renames: the previous payload goes aside first (into the old directory, or
// the previous directory when it is kept) and comes back when the second
// rename fails; the old directory is discarded afterwards. Fails with the
// failed rename's error. The caller holds the update lock (`held`).
Result<> moveIntoPlace(const UpdateLock& held, const Store& store, const std::string& incoming,
                       Replaced replaced = Replaced::discard);

// Marks the completely unpacked payload in `dir` as holding `version`: its
// files are flushed to the disk first, so a stamp never vouches for files that
// a power cut can still take away, and the stamp is on the disk when this
// returns, so a swap may rely on it. A non-empty `checksum` (of the archive it
// came from) is recorded beside it first. The caller holds the update lock
// (`held`).
Result<> stampPayload(const UpdateLock& held, const std::string& dir, std::string_view version, std::string_view checksum = {});
// The version that the payload directory `dir` vouches for, trimmed; nothing
// when it holds no stamp (incomplete, or installed by an earlier launcher).
std::optional<std::string> stampedVersion(const std::string& dir);
// Removes a payload directory that may be incomplete: the stamp goes first, so
// a removal cut short never leaves a partial tree that still looks complete.
// The caller holds the update lock (`held`).
Result<> discardPayloadDir(const UpdateLock& held, const std::string& dir);

}  // namespace tarvo
