#include "datadir.h"

#include <filesystem>

#include "platform/fs.h"
#include "platform/opener.h"

namespace tarvo {

std::string dataDirFor(std::string_view root, std::string_view folder) {
    // Cleaned as a path is: repeated separators collapse, "." and ".." go.
    const std::filesystem::path dir = std::filesystem::path(root) / "Library" / "Application Support" / folder;
    return dir.lexically_normal().string();
}

Store openStore(std::string_view root) {
    const std::string primary = dataDirFor(root, kDataFolder);
    auto found = statPath(primary);
    if (found || found.error().code() != std::errc::no_such_file_or_directory) return Store::in(primary);
    const std::string legacy = dataDirFor(root, kLegacyDataFolder);
    // A move that failed because another start moved the folder first has
    // what it wanted: the primary folder exists now.
    if (pathExists(legacy) && !renameNoReplace(legacy, primary) && !pathExists(primary)) return Store::in(legacy);
    return Store::in(primary);
}

Store storeAsFound(std::string_view root) {
    const std::string primary = dataDirFor(root, kDataFolder);
    if (pathExists(primary)) return Store::in(primary);
    const std::string legacy = dataDirFor(root, kLegacyDataFolder);
    return Store::in(pathExists(legacy) ? legacy : primary);
}

std::string payloadStamp(std::string_view dir) { return (std::filesystem::path(dir) / ".payload_version").string(); }
std::string payloadChecksum(std::string_view dir) {
    return (std::filesystem::path(dir) / ".payload_checksum").string();
}

std::string installedVersion(const Store& store) {
    auto content = readFile(store.versionMarker);
    return content ? trimSpace(*content) : std::string();
}

Result<> writeInstalledVersion(const UpdateLock&, const Store& store, std::string_view version) {
    return writeFileAtomic(store.versionMarker, version, kMarkerMode);
}

Result<> forgetInstalledCopy(const UpdateLock&, const Store& store) {
    // The marker first: a crash between the two leaves a stamped copy
    // without a marker, which recovery marks again, as before this began.
    if (auto forgotten = removeFile(store.versionMarker); !forgotten) return forgotten;
    return removeFile(payloadStamp(store.payloadDir));
}

void prepareHandoff(const Store& store, std::string_view version) {
    (void)makeDirs(store.dataDir);
    // A marker left from an earlier start must never be taken for the coming
    // application's.
    (void)removeFile(store.readyMarker);
    (void)writeFileAtomic(store.managedFlag, version, kMarkerMode);
}

Result<RunningProgram> launch(const Store& store) { return openPayload(store.payloadDir); }

}  // namespace tarvo
