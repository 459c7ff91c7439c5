// The server's part of a release: the nginx snippet that `release` writes,
// and where a release already made says it is served from.
#include <algorithm>
#include <filesystem>

#include "platform/fs.h"
#include "publish.h"
#include "settings.h"
#include "url.h"

namespace tarvo::publish {

namespace {

// The path of an absolute URL ("/api/latest" of "https://host/api/latest"),
// "/" when it has none.
std::string urlPath(std::string_view url) {
    const std::string_view path = tarvo::splitUrl(url).path;
    return path.empty() ? std::string("/") : std::string(path);
}

}  // namespace

// The server's part of a release, for nginx: the manifest with its signature
// and a short cache life, the archives under their versioned names with a long one.
std::string nginxSnippet(std::string_view version, std::string_view signature, std::string_view archiveName,
                         std::string_view baseUrl, std::string_view serveDir) {
    const std::string manifestPath = urlPath(tarvo::builtInSettings().manifestURL);
    std::string basePath = urlPath(baseUrl);
    if (!basePath.ends_with('/')) basePath += '/';
    std::string out;
    out += "# TARVO " + std::string(version) + ", written by \"tarvo-publish release\": the update service's\n";
    out += "# part of the nginx server block of the launcher's update host. Upload latest.json and\n";
    out += "# " + std::string(archiveName) + " to " + std::string(serveDir) + " (--serve-dir), then include this file\n";
    out += "# in that server block and reload nginx.\n";
    out += "\n";
    out += "# The manifest: its exact bytes (gzip on the wire is fine, re-formatting is not),\n";
    out += "# its signature beside it, and revalidated by every cache on every request.\n";
    out += "location = " + manifestPath + " {\n";
    out += "    default_type application/json;\n";
    out += "    add_header X-Signature-Ed25519 \"" + std::string(signature) + "\" always;\n";
    out += "    add_header Cache-Control \"no-cache\" always;\n";
    out += "    alias " + std::string(serveDir) + "/latest.json;\n";
    out += "}\n";
    out += "\n";
    out += "# The archives: one name per version, never changed once published.\n";
    out += "location ^~ " + basePath + " {\n";
    out += "    alias " + std::string(serveDir) + "/;\n";
    out += "    types { application/zip zip; }\n";
    out += "    add_header Cache-Control \"public, max-age=31536000, immutable\" always;\n";
    out += "}\n";
    return out;
}

// Where the server serves a release from, as its snippet says; the default
// when there is none.
std::string servedFrom(const std::string& outDir) {
    auto text = tarvo::readFile((std::filesystem::path(outDir) / "nginx.conf").string());
    constexpr std::string_view kAlias = "    alias ", kTail = "/latest.json;";
    if (text) {
        std::string_view rest = *text;
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            const std::string_view line = rest.substr(0, end);
            if (line.starts_with(kAlias) && line.ends_with(kTail))
                return std::string(line.substr(kAlias.size(), line.size() - kAlias.size() - kTail.size()));
            rest.remove_prefix(end == rest.size() ? end : end + 1);
        }
    }
    return "/srv/tarvo";
}

}  // namespace tarvo::publish
