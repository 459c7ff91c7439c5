#include "datadir.h"

#include <cstdlib>

#include "platform/fs.h"
#include "platform/opener.h"

namespace tarvo {

namespace {

constexpr std::string_view kFolder = "TARVO";
constexpr std::string_view kLegacyFolder = "TARVO-PT";

std::string inDataDir(std::string_view name) { return joinPath({dataDir(), name}); }

}  // namespace

std::string dataDirFor(std::string_view folder) {
    const char* home = std::getenv("HOME");
    return joinPath({home ? home : "", "Library", "Application Support", folder});
}

std::string dataDir() {
    std::string primary = dataDirFor(kFolder);
    auto found = statPath(primary);
    if (found || found.error().code() != std::errc::no_such_file_or_directory) return primary;
    std::string legacy = dataDirFor(kLegacyFolder);
    // A move that failed because another start moved the folder first has
    // what it wanted: the primary folder exists now.
    if (statPath(legacy) && !renameNoReplace(legacy, primary) && !statPath(primary)) return legacy;
    return primary;
}

std::string payloadDir() { return inDataDir("app"); }
std::string versionMarker() { return inDataDir(".installed_version"); }
std::string managedFlag() { return inDataDir(".managed_launch"); }
std::string readyMarker() { return inDataDir(".ui_ready"); }
std::string lockFile() { return inDataDir(".update.lock"); }
std::string progressRecord() { return inDataDir(".update.progress"); }
std::string sideDir() { return payloadDir() + ".new"; }
std::string oldDir() { return payloadDir() + ".old"; }
std::string previousDir() { return payloadDir() + ".previous"; }
std::string payloadStamp(std::string_view dir) { return joinPath({dir, ".payload_version"}); }
std::string payloadChecksum(std::string_view dir) { return joinPath({dir, ".payload_checksum"}); }

std::string installedVersion() {
    auto content = readFile(versionMarker());
    return content ? trimSpace(*content) : std::string();
}

void prepareHandoff(std::string_view version) {
    (void)makeDirs(dataDir());
    // A marker left from an earlier start must never be taken for the coming
    // application's.
    (void)removeFile(readyMarker());
    (void)writeFileAtomic(managedFlag(), version, kMarkerMode);
}

Result<RunningProgram> launch() { return openPayload(payloadDir()); }

}  // namespace tarvo
