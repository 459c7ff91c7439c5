// A release folder's three files signed and written, and what the tool says
// of them: shared by `release`, `halt` and `resign`.
#include <filesystem>
#include <utility>

#include "base64.h"
#include "manifest.h"
#include "manifest_schema.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "publish.h"
#include "settings.h"

namespace tarvo::publish {

// Signs `m` with the key in `keyFile` and rewrites all three files of
// `outDir` (latest.json, latest.sig, nginx.conf, which holds the signature),
// then checks the signature of what was written under the key's public half.
Result<std::string> signInto(const std::string& keyFile, const std::string& outDir, const nlohmann::ordered_json& m,
                             const std::string& platformTag, const std::string& serveDir) {
    auto pem = tarvo::readFile(keyFile);
    if (!pem) return propagate(pem);
    auto pub = tarvo::ed25519PublicKeyFromPem(*pem);
    if (!pub) return tarvo::fail(keyFile + ": " + pub.error().message());
    auto text = manifestDump(m);
    if (!text) return propagate(text);
    // The launcher's own reader: what it would refuse is never signed.
    if (auto decoded = tarvo::decodeManifest(*text); !decoded) return propagate(decoded);
    auto sig = tarvo::ed25519Sign(*pem, *text);
    if (!sig) return tarvo::fail(keyFile + ": " + sig.error().message());
    const std::string signature = tarvo::b64Encode(*sig, tarvo::B64Alphabet::urlSafe, tarvo::B64Padding::forbidden);

    const std::string version = tarvo::schema::text(m, tarvo::schema::kVersion);
    const std::string url = tarvo::schema::text(m, tarvo::schema::downloadUrl(platformTag));
    const std::size_t slash = url.rfind('/');
    const std::string archiveName = slash == std::string::npos ? url : url.substr(slash + 1);
    const std::string baseUrl = slash == std::string::npos ? std::string() : url.substr(0, slash);
    const auto at = [&](const char* name) { return (std::filesystem::path(outDir) / name).string(); };
    for (const auto& [name, content] : {
             std::pair<std::string, std::string>{"latest.json", *text},
             {"latest.sig", signature + "\n"},
             {"nginx.conf", nginxSnippet(version, signature, archiveName, baseUrl, serveDir)},
         }) {
        if (auto w = tarvo::writeFileAtomic(at(name.c_str()), content, kReleaseFileMode); !w) return propagate(w);
    }
    // As a launcher would: the bytes that were written, under the public half.
    auto written = tarvo::readFile(at("latest.json"));
    auto writtenSig = tarvo::readFile(at("latest.sig"));
    if (!written || !writtenSig) return tarvo::fail(outDir + ": cannot read back what was written");
    auto rawSig = tarvo::b64urlDecode(tarvo::trimSpace(*writtenSig));
    if (!rawSig || !tarvo::ed25519Verify(*pub, *written, *rawSig)) return tarvo::fail("the signature does NOT verify");
    return launcherKey(*pub);
}

// The platform whose archive a manifest names: the first "download_url_<tag>".
std::string platformOf(const nlohmann::ordered_json& m) {
    const std::string prefix = tarvo::schema::downloadUrl("");
    for (const auto& [name, value] : m.items())
        if (name.starts_with(prefix)) return name.substr(prefix.size());
    return std::string(tarvo::platform);
}

void printSigned(const nlohmann::ordered_json& m, const std::string& outDir, const std::string& key) {
    std::string said = "serial " + std::to_string(m.value(std::string(tarvo::schema::kSerial), std::int64_t{0}));
    if (m.contains(tarvo::schema::kExpires))
        said += ", expires " + m[std::string(tarvo::schema::kExpires)].get<std::string>();
    if (m.value(std::string(tarvo::schema::kHalted), false)) said += ", halted";
    printLine("  " + said);
    printLine("latest.json, latest.sig and nginx.conf of " + outDir + " rewritten; upload all three");
    printLine("verifies under " + key);
}

}  // namespace tarvo::publish
