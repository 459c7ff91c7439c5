/*
 * Reads and writes the ready file as the gate of a staging: a release counts only once that file
 * and the directory's stamp agree.
 */
#include "staged_release.h"

#include "datadir.h"
#include "payload.h"
#include "platform/fs.h"

namespace tarvo {

std::optional<KnownRelease> stagedRelease(const Store& store) {
    auto version = readyVersion(store);
    if (!version || stampedVersion(store.pendingDir) != *version) return std::nullopt;
    auto checksum = readFile(payloadChecksum(store.pendingDir));
    // An unreadable checksum does not unstage the release; it only leaves the field empty.
    return KnownRelease{std::move(*version), checksum ? trimSpace(*checksum) : std::string()};
}

std::optional<std::string> readyVersion(const Store& store) {
    auto text = readFile(store.pendingReady);
    if (!text) return std::nullopt;
    // An empty file gives an empty string, not nullopt.
    return trimSpace(*text);
}

Result<> writePendingReady(const UpdateLock&, const Store& store, std::string_view version) {
    return writeFileAtomic(store.pendingReady, version, kMarkerMode);
}

Result<> discardStaged(const UpdateLock& held, const Store& store) {
    if (auto unready = removeFile(store.pendingReady); !unready) return unready;
    return discardPayloadDir(held, store.pendingDir);
}

}  // namespace tarvo
