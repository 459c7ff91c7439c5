#include "kept_manifest.h"

#include "datadir.h"
#include "platform/fs.h"

namespace tarvo {

Result<> keepManifest(const UpdateLock&, const Store& store, const SignedManifest& verified) {
    // The first line end ends the signature: one inside it would shift the
    // manifest's bytes.
    if (verified.signature.empty() || verified.signature.find_first_of("\r\n") != std::string::npos)
        return fail("kept manifest: signature is not one line");
    (void)makeDirs(store.dataDir);
    return writeFileAtomic(store.keptManifestFile, verified.signature + "\n" + verified.body, kMarkerMode);
}

std::optional<manifest> keptManifest(const Store& store, const Settings& settings) {
    const std::string& path = store.keptManifestFile;
    auto text = readFile(path);
    if (!text) {
        // Absent is the usual case; anything else (a directory there, no
        // permission) is a damaged entry like a bad signature.
        if (text.error().code() != std::errc::no_such_file_or_directory) (void)removeAll(path);
        return std::nullopt;
    }
    const std::size_t lineEnd = text->find('\n');
    if (lineEnd != std::string::npos) {
        auto m = verifyManifest(text->substr(lineEnd + 1), std::string_view(*text).substr(0, lineEnd), settings);
        if (m) return std::move(*m);
    }
    (void)removeFile(path);
    return std::nullopt;
}

}  // namespace tarvo
