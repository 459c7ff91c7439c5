// The manifest for an archive, as `manifest` prints it and `release` signs
// it: refused for an archive that the launcher would refuse to unpack, since
// once signed such a slip would reach every user.
#include <algorithm>
#include <cstdio>

#include "manifest_schema.h"
#include "payload.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "publish.h"
#include "settings.h"
#include "version.h"

namespace tarvo::publish {

namespace {

// What `line` of the archiver's verbose listing says of tarvo.app/AppRun:
// nothing when it lists another entry, else whether the entry is a file its
// owner may execute or a symlink. Where a symlink leads only the unpacked tree
// shows; the launcher checks it there.
std::optional<bool> programEntry(std::string_view line) {
    const bool symlink = line.starts_with('l');
    const std::string_view name = symlink ? line.substr(0, line.find(" -> ")) : line;
    const std::string program(tarvo::kPayloadProgram);
    if (!name.ends_with(" " + program) && !name.ends_with(" ./" + program)) return std::nullopt;
    // "-rwxr-xr-x": the fourth character is the owner's execute bit ("s" with set-user-id).
    return symlink || (line.starts_with('-') && line.size() > 3 && (line[3] == 'x' || line[3] == 's'));
}

// The publisher's machine lists archives with bsdtar, whose verbose listing
// programEntry reads, whatever unpacks them on the users' machines.
constexpr std::string_view kListingArchiver = "/usr/bin/bsdtar";

// Fails unless the archiver lists tarvo.app/AppRun in `archive` as runnable.
// The last entry of that name counts: it is the one an unpacking leaves.
Result<> checkProgramListed(const std::string& archive) {
    const std::string program(tarvo::kPayloadProgram);
    auto listed = tarvo::runCapture({std::string(kListingArchiver), {"-tvf", archive, program}});
    if (!listed) return propagate(listed);
    if (!listed->succeeded) {
        // The archiver's first complaint: "Not found in archive", or why it cannot read it.
        const std::string said = tarvo::trimSpace(listed->output);
        return tarvo::fail(archive + ": no " + program + " (" + said.substr(0, said.find('\n')) + ")");
    }
    bool runnable = false;
    std::string_view rest = listed->output;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (const auto entry = programEntry(rest.substr(0, end))) runnable = *entry;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (!runnable) return tarvo::fail(archive + ": " + program + " is not an executable file");
    return {};
}

}  // namespace

// A version becomes part of a file name and a URL, and the launchers' marker
// files: letters, digits and ".-+_" only, so that it can name nothing but the
// one archive, and never white space, which a marker would read back as no
// version at all. Why `v` is refused, or nothing.
std::optional<std::string> unplainVersion(std::string_view v) {
    const bool plain = !v.empty() && v.front() != '.' && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
               c == '+' || c == '_';
    });
    if (plain) return std::nullopt;
    return "--version " + std::string(v) + " may hold letters, digits and \".-+_\" only";
}

// A platform tag goes into member names and the launcher's query, as the
// build setting TARVO_PLATFORM does: the same plain form. Why `tag` is
// refused, or nothing.
std::optional<std::string> unplainPlatform(std::string_view tag) {
    const bool plain = !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
    });
    if (plain) return std::nullopt;
    return "--platform " + std::string(tag) + " may hold lower-case letters, digits and _ only";
}

// A minimum above the release's own version would make every launcher
// reinstall it at every start; launchers ignore such a minimum.
std::optional<std::string> minimumAboveVersion(const ManifestInput& in) {
    if (in.minVersion && tarvo::isNewer(in.version, *in.minVersion))
        return "--min-version " + *in.minVersion + " is newer than --version " + in.version;
    return std::nullopt;
}

// The manifest for `in.archive`, which must be an archive that the launcher
// would unpack: a zip listing an executable tarvo.app/AppRun.
Result<nlohmann::ordered_json> manifestJson(const ManifestInput& in) {
    if (auto zip = tarvo::checkZipArchive(in.archive); !zip) return propagate(zip);
    if (auto program = checkProgramListed(in.archive); !program) return propagate(program);

    tarvo::Sha256 hash;
    std::uint64_t size = 0;
    if (auto r = tarvo::readInPieces(in.archive, kChunkSize,
                                     [&](std::string_view chunk) -> Result<> {
                                         hash.update(chunk);
                                         size += chunk.size();
                                         return {};
                                     });
        !r)
        return propagate(r);
    auto digest = hash.finish();
    if (!digest) return propagate(digest);

    nlohmann::ordered_json out;
    namespace schema = tarvo::schema;
    out[schema::kVersion] = in.version;
    out[schema::kUpdateType] = in.updateType;
    // The size bounds the download: a server can send no more than this.
    schema::writeArchive(out, in.platformTag, in.url, tarvo::toHex(*digest), size);
    if (in.minVersion) out[schema::kMinVersion] = *in.minVersion;
    return out;
}

// The text of a manifest as it is signed and served.
Result<std::string> manifestDump(const nlohmann::ordered_json& m) {
    try {
        return m.dump(2) + "\n";
    } catch (const nlohmann::json::exception& e) {  // text that is not UTF-8
        return tarvo::fail(e.what());
    }
}


namespace {

Result<std::string> manifestText(const ManifestInput& in) {
    auto m = manifestJson(in);
    if (!m) return propagate(m);
    return manifestDump(*m);
}

}  // namespace

// An archive made elsewhere: its manifest on standard output, unsigned.
int manifestCommand(const std::vector<std::string>& args) {
    static const KnownOptions kKnown{
        {"--version", true},     {"--url", true},         {"--archive", true},
        {"--platform", false},   {"--update-type", false}, {"--min-version", false},
    };
    Options opts;
    if (auto bad = parseOptions(args, kKnown, opts)) return usage(*bad);
    auto value = [&](const std::string& name, std::string_view fallback = {}) {
        const auto it = opts.find(name);
        return it == opts.end() ? std::string(fallback) : it->second;
    };
    ManifestInput in{value("--version"), value("--update-type", kDefaultUpdateType),
                     value("--platform", tarvo::platform), value("--url"), value("--archive"), std::nullopt};
    if (opts.contains("--min-version")) in.minVersion = value("--min-version");
    if (auto bad = unplainVersion(in.version)) return usage(*bad);
    if (auto bad = unplainPlatform(in.platformTag)) return usage(*bad);
    if (auto bad = minimumAboveVersion(in)) return usage(*bad);

    auto text = manifestText(in);
    if (!text) return failure(text.error());
    std::fwrite(text->data(), 1, text->size(), stdout);
    // An archive this command did not write has no index that it could sign,
    // and without one every update costs the whole archive.
    std::fprintf(stderr,
                 "tarvo-publish: note: this manifest names no per-file index, so launchers will fetch %s whole "
                 "at every update; \"tarvo-publish release\" packs the folder with an index, so that an update "
                 "fetches only the files that changed\n",
                 in.archive.c_str());
    return kExitOk;
}

}  // namespace tarvo::publish
