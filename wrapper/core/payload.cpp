#include "payload.h"

#include <filesystem>

#include "archive_refusal.h"
#include "datadir.h"
#include "platform/archiver.h"
#include "platform/fs.h"
#include "platform/opener.h"
#include "platform/process.h"

namespace tarvo {

namespace {

Error commandError(const std::string& command, const std::string& how, const std::string& output) {
    return Error(command + ": " + how + " (" + trimSpace(output) + ")");
}

}  // namespace

Result<> run(const std::string& command, const std::vector<std::string>& args, const WorkWatch* watch) {
    auto outcome = runCapture(Command{command, args}, watch);
    if (!outcome) return fail(commandError(command, outcome.error().message(), ""));
    if (!outcome->succeeded) return fail(commandError(command, outcome->ended, outcome->output));
    return {};
}

Result<> checkZipArchive(const std::string& path) {
    // The archiver reads every format it knows, and an empty file or a tar
    // "unpacks" without complaint into an empty or foreign tree; only the
    // leading signature says what the publisher meant to ship. A zip begins
    // with its first local file header; one without entries is nothing but its
    // end record. The empty zip is let through on purpose: it is a zip, and
    // the tree check names what is really wrong with it (no program).
    static constexpr std::string_view kLocalHeader{"PK\x03\x04", 4};
    static constexpr std::string_view kEmptyZip{"PK\x05\x06", 4};
    auto lead = readPrefix(path, kLocalHeader.size());
    if (!lead) return propagate(lead);
    const std::string_view signature = *lead;
    if (signature != kLocalHeader && signature != kEmptyZip)
        return fail(Error(path + ": zip arşivi değil", ArchiveRefusal::notAZip));
    return {};
}

Result<> checkPayloadTree(const std::string& dir) {
    const std::string program = (std::filesystem::path(dir) / kPayloadProgram).string();
    // stat, not lstat: the launcher starts whatever a symlink leads to.
    auto st = fileStatus(program);
    if (!st) {
        const std::error_code code = st.error().code();
        if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory)
            return fail(Error(std::string(kPayloadProgram) + " yok", ArchiveRefusal::noProgram));
        return propagate(st);
    }
    if (!st->regular || !st->ownerExecutable)
        return fail(Error(std::string(kPayloadProgram) + " çalıştırılabilir bir dosya değil", ArchiveRefusal::noProgram));
    return {};
}

Result<> extractPayload(const std::string& archive, const std::string& dest, const WorkWatch* watch) {
    if (auto zip = checkZipArchive(archive); !zip) return zip;
    if (auto made = makeDirs(dest); !made) return made;
    const Command unpack = unpackCommand(archive, dest);
    if (auto unpacked = run(unpack.path, unpack.args, watch); !unpacked) return unpacked;
    // A tree the launcher cannot start must never be swapped in: every later
    // start would fail on it, with nothing left to fall back to.
    return checkPayloadTree(dest);
}

Result<> stampPayload(const UpdateLock&, const std::string& dir, std::string_view version, std::string_view checksum) {
    if (!checksum.empty()) {
        if (auto noted = writeFileAtomic(payloadChecksum(dir), checksum, kMarkerMode); !noted) return noted;
    }
    if (auto synced = syncFileSystemOf(dir); !synced) return synced;
    if (auto stamped = writeFileAtomic(payloadStamp(dir), version, kMarkerMode); !stamped) return stamped;
    // The stamp's name too: a swap that moves the directory relies on it, and
    // a power cut must not keep the move and lose the stamp.
    return syncDirectory(dir);
}

std::optional<std::string> stampedVersion(const std::string& dir) {
    auto text = readFile(payloadStamp(dir));
    if (!text) return std::nullopt;
    return trimSpace(*text);
}

Result<> discardPayloadDir(const UpdateLock&, const std::string& dir) {
    if (auto unstamped = removeFile(payloadStamp(dir)); !unstamped) return unstamped;
    return removeAll(dir);
}

Result<> unpackAndStamp(const UpdateLock& held, RemoveOnExit& archive, const std::string& dir, std::string_view version,
                        std::string_view checksum, const WorkWatch* watch) {
    if (auto unpacked = extractPayload(archive.path(), dir, watch); !unpacked) return unpacked;
    // The order matters for the flush that stampPayload makes: syncfs writes
    // out every dirty page of the file system, and the archive, written moments
    // ago and usually on the same file system (the temporary directory under
    // the same root or home), is as big as the payload again. Removed first,
    // its pages are dropped instead of written back, so the disk receives the
    // payload alone. An error of the removal is ignored: a start's sweep of
    // abandoned files (recovery.h) takes what is left.
    (void)removeFile(archive.release());
    return stampPayload(held, dir, version, checksum);
}

Result<> installPayload(const UpdateLock& held, const Store& store, RemoveOnExit& archive, std::string_view version,
                        std::string_view checksum, Replaced replaced, const WorkWatch* watch) {
    // Unpacking happens beside the live copy, never over old contents.
    const std::string& side = store.sideDir;
    (void)discardPayloadDir(held, side);
    if (auto stamped = unpackAndStamp(held, archive, side, version, checksum, watch); !stamped) return stamped;
    return moveIntoPlace(held, store, side, replaced);
}

Result<> installPayload(const UpdateLock& held, const Store& store, const std::string& archive,
                        std::string_view version, std::string_view checksum, Replaced replaced) {
    const std::string& side = store.sideDir;
    (void)discardPayloadDir(held, side);
    if (auto unpacked = extractPayload(archive, side); !unpacked) return unpacked;
    if (auto stamped = stampPayload(held, side, version, checksum); !stamped) return stamped;
    return moveIntoPlace(held, store, side, replaced);
}

Result<> moveIntoPlace(const UpdateLock& held, const Store& store, const std::string& incoming, Replaced replaced) {
    const std::string& live = store.payloadDir;
    const std::string& old = store.oldDir;
    (void)discardPayloadDir(held, old);
    // A copy that is already kept is the one that proved itself; the live
    // one, still on trial then, is not worth going back to.
    const bool keep = replaced == Replaced::keepAsPrevious && stampedVersion(live) && !pathExists(store.previousDir);
    const std::string& aside = keep ? store.previousDir : old;

    bool movedAside = false;
    if (pathExists(live)) {
        if (auto moved = renameNoReplace(live, aside); !moved) return moved;
        movedAside = true;
    }
    if (auto in = renameNoReplace(incoming, live); !in) {
        // Only what this call moved aside goes back: a leftover old directory
        // that could not be removed is not a payload to restore.
        if (movedAside) (void)renameNoReplace(aside, live);
        return in;
    }
    if (!keep) (void)discardPayloadDir(held, old);
    return {};
}

}  // namespace tarvo
