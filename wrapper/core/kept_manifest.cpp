#include "kept_manifest.h"

#include "datadir.h"
#include "platform/fs.h"

namespace tarvo {

Result<> keepManifest(const UpdateLock&, const Store& store, const SignedManifest& verified) {
    // The first line end ends the signature: one inside it would shift the
    // manifest's bytes.
    if (verified.signature.empty() || verified.signature.find_first_of("\r\n") != std::string::npos)
        return fail("saklanan manifest: imza tek satır değil");
    (void)makeDirs(store.dataDir);
    return writeFileAtomic(store.keptManifestFile, verified.signature + "\n" + verified.body, kMarkerMode);
}

Result<std::optional<manifest>> readKeptManifest(const Store& store, const Settings& settings) {
    auto text = readFile(store.keptManifestFile);
    if (!text) {
        // Absent is the usual case; anything else (a directory there, no
        // permission) is a damaged entry like a bad signature.
        if (text.error().code() == std::errc::no_such_file_or_directory) return std::nullopt;
        return propagate(text);
    }
    const std::size_t lineEnd = text->find('\n');
    if (lineEnd == std::string::npos) return fail("saklanan manifest: imza satırı yok");
    auto m = verifyManifest(text->substr(lineEnd + 1), std::string_view(*text).substr(0, lineEnd), settings);
    if (!m) return propagate(m);
    return std::optional<manifest>(std::move(*m));
}

std::optional<manifest> keptManifest(const Store& store, const Settings& settings) {
    auto kept = readKeptManifest(store, settings);
    if (kept) return std::move(*kept);
    // Whatever stands there, a file or a directory, goes.
    (void)removeAll(store.keptManifestFile);
    return std::nullopt;
}

}  // namespace tarvo
