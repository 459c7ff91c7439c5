// tarvo-publish: the publisher's side of the update service. Makes the
// signing key, prints the public key that a launcher is built with, writes a
// manifest for an archive, and signs and verifies files, with the launcher's
// own Ed25519, Base64 and SHA-256 code. A manifest is refused for an archive
// that the launcher would refuse to unpack: once signed, such a slip would
// reach every user.
//
// Exit status: 0 success, 1 failure (or a signature that does not verify),
// 2 usage error. Errors are one line on standard error. The private key is
// never printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base64.h"
#include "datadir.h"
#include "error.h"
#include "manifest.h"
#include "manifest_schema.h"
#include "payload.h"
#include "payload_index.h"
#include "update_policy.h"
#include "url.h"
#include "version.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/inflate.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "posix/os.h"
#include "posix/unique_fd.h"
#include "settings.h"
#include "zip_writer.h"

namespace {

using tarvo::Error;
using tarvo::Result;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kChunkSize = 32768;
// What a release writes is uploaded and served: readable by all.
constexpr unsigned kReleaseFileMode = 0644;
constexpr std::string_view kDefaultUpdateType = "full";

constexpr const char* kUsage =
    "usage: tarvo-publish keygen KEYFILE\n"
    "       tarvo-publish pubkey KEYFILE\n"
    "       tarvo-publish sign KEYFILE FILE\n"
    "       tarvo-publish verify PUBKEY SIGNATURE FILE\n"
    "       tarvo-publish manifest --version V --url URL --archive ZIP [--platform P]\n"
    "                              [--update-type T] [--min-version V]\n"
    "                              (no per-file index: launchers fetch ZIP whole; release packs one)\n"
    "       tarvo-publish release --key KEYFILE --version V --base-url URL [--min-version V]\n"
    "                             [--serve-dir DIR] [--platform P] [--expires-in DAYS]\n"
    "                             [--rollout-hours N] [--serial N] APPDIR OUTDIR\n"
    "       tarvo-publish halt --key KEYFILE [--serial N] OUTDIR\n"
    "       tarvo-publish resign --key KEYFILE [--expires-in DAYS] [--serial N] OUTDIR\n"
    "       tarvo-publish check --pubkey PUBKEY [--ca-file PEM] MANIFEST_URL\n";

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

int failure(const Error& e) {
    std::fprintf(stderr, "tarvo-publish: %s\n", e.message().c_str());
    return kExitFailure;
}

// One line, like every other error; --help prints the whole usage.
int usage(std::string_view why) {
    std::fprintf(stderr, "tarvo-publish: %.*s (see \"tarvo-publish --help\")\n", static_cast<int>(why.size()),
                 why.data());
    return kExitUsage;
}

void printLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

// The launcher's form of a public key: 44 characters of standard Base64.
std::string launcherKey(std::string_view raw) { return tarvo::b64Encode(raw); }

int keygen(const std::string& keyFile) {
    auto pem = tarvo::ed25519GenerateKeyPem();
    if (!pem) return failure(pem.error());
    auto pub = tarvo::ed25519PublicKeyFromPem(*pem);
    if (!pub) return failure(pub.error());
    // O_EXCL: an existing key is never replaced; 0600 from the first byte on.
    tarvo::UniqueFd fd(::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return failure(Error::fromErrno("create " + keyFile, errno));
    std::string_view rest = *pem;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::unlink(keyFile.c_str());
            return failure(Error::fromErrno("write " + keyFile, err));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (tarvo::os::flushFile(fd.get()) != 0 || fd.close() != 0) {
        const int err = errno;
        ::unlink(keyFile.c_str());
        return failure(Error::fromErrno("write " + keyFile, err));
    }
    printLine(launcherKey(*pub));
    return kExitOk;
}

int pubkey(const std::string& keyFile) {
    auto pem = tarvo::readFile(keyFile);
    if (!pem) return failure(pem.error());
    auto pub = tarvo::ed25519PublicKeyFromPem(*pem);
    if (!pub) return failure(Error(keyFile + ": " + pub.error().message()));
    printLine(launcherKey(*pub));
    return kExitOk;
}

int sign(const std::string& keyFile, const std::string& file) {
    auto pem = tarvo::readFile(keyFile);
    if (!pem) return failure(pem.error());
    // Pure Ed25519 signs the message whole; manifests are small.
    auto message = tarvo::readFile(file);
    if (!message) return failure(message.error());
    auto sig = tarvo::ed25519Sign(*pem, *message);
    if (!sig) return failure(Error(keyFile + ": " + sig.error().message()));
    printLine(tarvo::b64Encode(*sig, tarvo::B64Alphabet::urlSafe, tarvo::B64Padding::forbidden));
    return kExitOk;
}

int verify(std::string_view pubText, std::string_view sigText, const std::string& file) {
    auto key = tarvo::b64Decode(pubText, tarvo::B64Alphabet::standard, tarvo::B64Padding::required);
    if (!key || key->size() != tarvo::kEd25519PublicKeySize)
        return usage("PUBKEY is not a public key (44 characters of standard Base64)");
    auto message = tarvo::readFile(file);
    if (!message) return failure(message.error());
    auto sig = tarvo::b64urlDecode(sigText);
    if (!sig) return failure(Error::wrap("signature not decodable: ", sig.error()));
    if (!tarvo::ed25519Verify(*key, *message, *sig)) return failure(Error("signature does NOT verify: " + file));
    printLine("OK");
    return kExitOk;
}

// Options of the form "--name value", each at most once, among `known`
// (name -> required). Fills `opts`; returns the usage error's text, if any.
std::optional<std::string> parseOptions(const std::vector<std::string>& args,
                                        const std::map<std::string_view, bool>& known,
                                        std::map<std::string, std::string>& opts) {
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (!known.contains(args[i])) return "unknown option " + args[i];
        if (i + 1 >= args.size()) return args[i] + " needs a value";
        if (!opts.emplace(args[i], args[i + 1]).second) return args[i] + " given twice";
    }
    for (const auto& [name, required] : known)
        if (required && !opts.contains(std::string(name))) return std::string(name) + " is required";
    return std::nullopt;
}

struct ManifestInput {
    std::string version, updateType, platformTag, url, archive;
    std::optional<std::string> minVersion;
};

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
    out[schema::downloadUrl(in.platformTag)] = in.url;
    out[schema::checksum(in.platformTag)] = tarvo::toHex(*digest);
    // Bounds the download: a server can send no more than this.
    out[schema::size(in.platformTag)] = size;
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

Result<std::string> manifestText(const ManifestInput& in) {
    auto m = manifestJson(in);
    if (!m) return propagate(m);
    return manifestDump(*m);
}

int manifest(const std::vector<std::string>& args) {
    static const std::map<std::string_view, bool> kKnown{
        {"--version", true},     {"--url", true},         {"--archive", true},
        {"--platform", false},   {"--update-type", false}, {"--min-version", false},
    };
    std::map<std::string, std::string> opts;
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

// The path of an absolute URL ("/api/latest" of "https://host/api/latest"),
// "/" when it has none.
std::string urlPath(std::string_view url) {
    const std::string_view path = tarvo::splitUrl(url).path;
    return path.empty() ? std::string("/") : std::string(path);
}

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

std::chrono::sys_seconds nowSeconds() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// A whole number from `low` to `high` given as --name, or why not.
Result<std::int64_t> wholeOption(const std::string& name, const std::string& text, std::int64_t low, std::int64_t high) {
    std::int64_t n = 0;
    const char* end = text.data() + text.size();
    if (auto [p, ec] = std::from_chars(text.data(), end, n); ec != std::errc{} || p != end || n < low || n > high)
        return tarvo::fail(name + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    return n;
}

// The manifest in OUTDIR as the last signing left it; nothing when there is none.
Result<std::optional<nlohmann::ordered_json>> previousManifest(const std::string& outDir) {
    const std::string path = (std::filesystem::path(outDir) / "latest.json").string();
    auto text = tarvo::readFile(path);
    if (!text) {
        if (text.error().code() == std::errc::no_such_file_or_directory) return std::nullopt;
        return propagate(text);
    }
    auto object = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!object.is_object()) return tarvo::fail(path + " is not a manifest");
    return std::optional<nlohmann::ordered_json>(std::move(object));
}

// The serial of the next signing: --serial when given (it must grow), or
// max(now in seconds since 1970, the previous serial + 1), so that two
// signings in one second still grow it.
Result<std::int64_t> nextSerial(const std::optional<nlohmann::ordered_json>& previous,
                                const std::optional<std::string>& given) {
    std::int64_t before = 0;
    if (previous) {
        auto serial = tarvo::schema::serial(nlohmann::json::parse(previous->dump()));
        if (!serial) return tarvo::fail("latest.json: " + serial.error().message());
        before = *serial;
    }
    if (given) {
        auto n = wholeOption("--serial", *given, 1, tarvo::schema::kMaxSerial);
        if (!n) return propagate(n);
        if (*n <= before)
            return tarvo::fail("--serial " + *given + " does not grow: the last manifest has serial " +
                               std::to_string(before));
        return *n;
    }
    const std::int64_t next = std::max<std::int64_t>(nowSeconds().time_since_epoch().count(), before + 1);
    if (next > tarvo::schema::kMaxSerial) return tarvo::fail("the serial cannot grow any further");
    return next;
}

// "expires" DAYS from now.
std::string expiryIn(std::int64_t days) { return tarvo::schema::formatUtcTime(nowSeconds() + std::chrono::days(days)); }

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
    for (const auto& [name, value] : m.items())
        if (name.starts_with("download_url_")) return name.substr(std::string_view("download_url_").size());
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

// halt and resign: the release in OUTDIR signed again, with a new serial,
// the rest as `change` leaves it.
int resignRelease(const std::vector<std::string>& args, const std::map<std::string_view, bool>& known,
                  const std::function<std::optional<std::string>(nlohmann::ordered_json&,
                                                                 std::map<std::string, std::string>&)>& change) {
    if (args.empty()) return usage("OUTDIR is required");
    const std::string outDir = args.back();
    std::map<std::string, std::string> opts;
    if (auto bad = parseOptions(std::vector<std::string>(args.begin(), args.end() - 1), known, opts))
        return usage(*bad);
    auto previous = previousManifest(outDir);
    if (!previous) return failure(previous.error());
    if (!*previous) return failure(Error(outDir + ": no latest.json; make the release first"));
    nlohmann::ordered_json m = **previous;
    if (auto bad = change(m, opts)) return usage(*bad);
    auto serial = nextSerial(*previous, opts.contains("--serial") ? std::optional(opts["--serial"]) : std::nullopt);
    if (!serial) return failure(serial.error());
    m[std::string(tarvo::schema::kSerial)] = *serial;
    auto key = signInto(opts["--key"], outDir, m, platformOf(m), servedFrom(outDir));
    if (!key) return failure(key.error());
    printLine(tarvo::schema::text(m, tarvo::schema::kVersion) + " in " + outDir + " signed again:");
    printSigned(m, outDir, *key);
    return kExitOk;
}

// No launcher stages the release any more, and the forced road does not
// install it. Copies already running it keep it.
int halt(const std::vector<std::string>& args) {
    static const std::map<std::string_view, bool> kKnown{{"--key", true}, {"--serial", false}};
    return resignRelease(args, kKnown, [](nlohmann::ordered_json& m, std::map<std::string, std::string>&) {
        m[std::string(tarvo::schema::kHalted)] = true;
        return std::optional<std::string>();
    });
}

// A new serial and a new expiry, the rest kept: done on a schedule, where the
// key lives, so that a served manifest never expires.
int resign(const std::vector<std::string>& args) {
    static const std::map<std::string_view, bool> kKnown{
        {"--key", true}, {"--serial", false}, {"--expires-in", false}};
    return resignRelease(args, kKnown,
                         [](nlohmann::ordered_json& m, std::map<std::string, std::string>& opts) -> std::optional<std::string> {
                             const std::string expires(tarvo::schema::kExpires);
                             if (!opts.contains("--expires-in")) {
                                 if (m.contains(expires))
                                     return "--expires-in is required: the manifest expires " +
                                            m[expires].dump();
                                 return std::nullopt;
                             }
                             auto days = wholeOption("--expires-in", opts["--expires-in"], 1, 3650);
                             if (!days) return days.error().message();
                             m[expires] = expiryIn(*days);
                             return std::nullopt;
                         });
}

// From an application folder to what a release uploads: the archive, the
// manifest, its signature and the server's snippet, all in OUTDIR.
int release(const std::vector<std::string>& args) {
    static const std::map<std::string_view, bool> kKnown{
        {"--key", true},         {"--version", true},      {"--base-url", true},      {"--min-version", false},
        {"--serve-dir", false},  {"--platform", false},    {"--expires-in", false},   {"--rollout-hours", false},
        {"--serial", false},
    };
    if (args.size() < 2) return usage("release needs DIR and OUTDIR");
    const std::string dir = args[args.size() - 2], outDir = args[args.size() - 1];
    std::map<std::string, std::string> opts;
    if (auto bad = parseOptions(std::vector<std::string>(args.begin(), args.end() - 2), kKnown, opts))
        return usage(*bad);
    const std::string version = opts["--version"];
    if (auto bad = unplainVersion(version)) return usage(*bad);
    std::string baseUrl = opts["--base-url"];
    if (!tarvo::hasScheme(baseUrl, "https") || tarvo::splitUrl(baseUrl).host.empty())
        return usage("--base-url must be an https URL");
    while (baseUrl.ends_with('/')) baseUrl.pop_back();
    const std::string serveDir = opts.contains("--serve-dir") ? opts["--serve-dir"] : "/srv/tarvo";
    if (!serveDir.starts_with('/') || serveDir.find_first_of(";{}\"\n") != std::string::npos)
        return usage("--serve-dir must be an absolute path without ;{}\" or line breaks");

    const std::string archiveName = "tarvo-" + version + ".zip";
    const std::string platformTag = opts.contains("--platform") ? opts["--platform"] : std::string(tarvo::platform);
    if (auto bad = unplainPlatform(platformTag)) return usage(*bad);
    ManifestInput in{version, std::string(kDefaultUpdateType), platformTag,
                     baseUrl + "/" + archiveName, (std::filesystem::path(outDir) / archiveName).string(), std::nullopt};
    if (opts.contains("--min-version")) in.minVersion = opts["--min-version"];
    if (auto bad = minimumAboveVersion(in)) return usage(*bad);
    std::optional<std::int64_t> expiresIn, rolloutHours;
    if (opts.contains("--expires-in")) {
        auto days = wholeOption("--expires-in", opts["--expires-in"], 1, 3650);
        if (!days) return usage(days.error().message());
        expiresIn = *days;
    }
    if (opts.contains("--rollout-hours")) {
        auto hours = wholeOption("--rollout-hours", opts["--rollout-hours"], 1, tarvo::schema::kMaxRolloutHours);
        if (!hours) return usage(hours.error().message());
        rolloutHours = *hours;
    }
    if (opts.contains("--serial")) {
        if (auto n = wholeOption("--serial", opts["--serial"], 1, tarvo::schema::kMaxSerial); !n)
            return usage(n.error().message());
    }

    // Refused here, not by the launchers of every user.
    if (auto tree = tarvo::checkPayloadTree(dir); !tree) return failure(Error::wrap(dir + ": ", tree.error()));
    auto pem = tarvo::readFile(opts["--key"]);
    if (!pem) return failure(pem.error());
    auto pub = tarvo::ed25519PublicKeyFromPem(*pem);
    if (!pub) return failure(Error(opts["--key"] + ": " + pub.error().message()));

    // The serial grows from the manifest this folder held last.
    auto previous = previousManifest(outDir);
    if (!previous) return failure(previous.error());
    auto serial = nextSerial(*previous, opts.contains("--serial") ? std::optional(opts["--serial"]) : std::nullopt);
    if (!serial) return failure(serial.error());

    if (auto made = tarvo::makeDirs(outDir); !made) return failure(made.error());
    auto zip = tarvo::writeReproducibleZip(dir, in.archive);
    if (!zip) return failure(zip.error());
    auto m = manifestJson(in);
    if (!m) return failure(m.error());
    namespace schema = tarvo::schema;
    (*m)[schema::index(platformTag)] = {{std::string(schema::kIndexSha256), zip->sha256},
                                        {std::string(schema::kIndexOffset), zip->offset},
                                        {std::string(schema::kIndexLength), zip->length}};
    (*m)[std::string(schema::kSerial)] = *serial;
    if (expiresIn) (*m)[std::string(schema::kExpires)] = expiryIn(*expiresIn);
    if (rolloutHours)
        (*m)[std::string(schema::kRollout)] = {{std::string(schema::kRolloutStart), schema::formatUtcTime(nowSeconds())},
                                               {std::string(schema::kRolloutHours), *rolloutHours}};
    auto key = signInto(opts["--key"], outDir, *m, platformTag, serveDir);
    if (!key) return failure(key.error());
    printLine("release " + version + " in " + outDir + ":");
    printLine("  " + archiveName + "  " + in.url);
    printLine("  latest.json  the manifest");
    printLine("  latest.sig   its signature, for the header X-Signature-Ed25519");
    printLine("  nginx.conf   the server's part");
    printSigned(*m, outDir, *key);
    return kExitOk;
}

// One line per check of `check`: "ok" or "FAIL", what was checked, what was seen.
class CheckReport {
public:
    void ok(std::string_view what, std::string_view seen) { line("ok  ", what, seen); }
    void failed(std::string_view what, std::string_view seen) {
        line("FAIL", what, seen);
        ++failures_;
    }
    void skipped(std::string_view what, std::string_view why) { line("skip", what, why); }
    int exitStatus() const { return failures_ == 0 ? kExitOk : kExitFailure; }

private:
    static void line(std::string_view mark, std::string_view what, std::string_view seen) {
        printLine(std::string(mark) + "  " + std::string(what) + ": " + std::string(seen));
    }
    int failures_ = 0;
};

constexpr std::chrono::minutes kArchiveTimeout{30};
// Re-sign before this: a manifest that expires locks new users out and stops
// every update.
constexpr std::chrono::days kExpiryWarning{3};

// What the publisher said of the release, as launchers read it now.
void reportPublishersWord(CheckReport& report, const tarvo::manifest& m) {
    namespace schema = tarvo::schema;
    const auto now = std::chrono::system_clock::now();
    if (m.serial > 0)
        report.ok("serial", std::to_string(m.serial));
    else
        report.skipped("serial", "none: a replay of an older manifest cannot be told from it");
    if (!m.expires) {
        report.ok("expires", "never");
    } else {
        const auto left = std::chrono::floor<std::chrono::hours>(*m.expires - now);
        const std::string when = schema::formatUtcTime(*m.expires) + ", in " + std::to_string(left.count()) + " hours";
        if (*m.expires - now < kExpiryWarning)
            report.failed("expires", when + ": re-sign it now (tarvo-publish resign) and upload the three files");
        else
            report.ok("expires", when);
    }
    if (!m.rollout) {
        report.ok("rollout", "none: everyone at once");
    } else {
        const int percent = static_cast<int>(tarvo::rolloutShare(*m.rollout, now) * 100.0);
        report.ok("rollout", std::to_string(percent) + " % now (from " + schema::formatUtcTime(m.rollout->start) +
                                 " over " + std::to_string(m.rollout->hours) + " hours)");
    }
    report.ok("halted", m.halted ? "yes: no launcher stages it, the forced road does not install it" : "no");
}

// The bytes [offset, offset + length) of the file `path`.
Result<std::string> readRange(const std::string& path, std::int64_t offset, std::int64_t length) {
    tarvo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return tarvo::failErrno("open " + path, errno);
    std::string out(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tarvo::failErrno("read " + path, errno);
        if (n == 0) return tarvo::fail(path + ": shorter than the index says");
        done += static_cast<std::size_t>(n);
    }
    return out;
}

// Why the file `e` of the index does not agree with the archive in `path`, or "".
std::string fileDisagrees(const tarvo::IndexEntry& e, const std::string& path) {
    auto raw = readRange(path, e.offset, e.length);
    if (!raw) return raw.error().message();
    tarvo::Sha256 hash;
    std::int64_t size = 0;
    auto take = [&](std::string_view piece) -> Result<> {
        hash.update(piece);
        size += static_cast<std::int64_t>(piece.size());
        return {};
    };
    if (e.deflated) {
        tarvo::Inflater inflater;
        if (auto r = inflater.feed(*raw, take); !r) return r.error().message();
        if (!inflater.finished()) return "the deflated bytes end early";
    } else {
        (void)take(*raw);
    }
    auto digest = hash.finish();
    if (!digest) return digest.error().message();
    if (size != e.size) return std::to_string(size) + " bytes, the index says " + std::to_string(e.size);
    if (tarvo::toHex(*digest) != e.sha256) return "SHA-256 " + tarvo::toHex(*digest) + ", the index says " + e.sha256;
    return {};
}

// The per-file index, as an updater fetches it: by one absolute range, its
// digest as the manifest gives it; then every file it lists, against the
// archive fetched already (in `copy`, `size` bytes).
void checkIndex(CheckReport& report, tarvo::HttpSession& session, const std::string& archiveUrl,
                const tarvo::manifest& m, const std::string& copy, std::int64_t size) {
    if (!m.index) {
        report.skipped("index", "none: every update downloads the whole archive");
        return;
    }
    const std::int64_t first = m.index->offset, last = m.index->offset + m.index->length - 1;
    const std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
    auto ranged = session.get(archiveUrl, tarvo::HttpRequest{.range = tarvo::ByteRange{.first = first, .last = last}});
    if (!ranged) {
        report.failed("index range", ranged.error().message());
        return;
    }
    const std::string expected =
        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
    const std::string got = ranged->header("Content-Range").value_or("");
    std::string body;
    std::array<char, kChunkSize> buf;
    while (ranged->status == 206 && static_cast<std::int64_t>(body.size()) <= m.index->length) {
        auto n = ranged->body->read(buf);
        if (!n) {
            report.failed("index range", "the body broke off: " + n.error().message());
            return;
        }
        if (*n == 0) break;
        body.append(buf.data(), *n);
    }
    tarvo::Sha256 hash;
    hash.update(body);
    auto digest = hash.finish();
    if (ranged->status != 206)
        report.failed("index range", "Range " + range + " answered with status " + std::to_string(ranged->status) +
                                         ": updates download the whole archive");
    else if (got != expected)
        report.failed("index range", "Range " + range + " answered with Content-Range \"" + got + "\", not \"" +
                                         expected + "\"");
    else if (!digest || tarvo::toHex(*digest) != m.index->sha256)
        report.failed("index range", "Range " + range + ": the bytes are not the index the manifest signs");
    else
        report.ok("index range", "Range " + range + " answered with 206, the index the manifest signs");

    auto local = readRange(copy, m.index->offset, m.index->length);
    if (!local) {
        report.failed("index", local.error().message());
        return;
    }
    tarvo::Sha256 localHash;
    localHash.update(*local);
    auto localDigest = localHash.finish();
    if (!localDigest || tarvo::toHex(*localDigest) != m.index->sha256) {
        report.failed("index", "the archive's bytes at offset " + std::to_string(first) + " are not the index the manifest signs");
        return;
    }
    auto index = tarvo::decodeIndex(*local, size);
    if (!index) {
        report.failed("index", index.error().message());
        return;
    }
    std::size_t files = 0;
    for (const tarvo::IndexEntry& e : index->entries) {
        if (e.kind != tarvo::IndexEntry::Kind::file) continue;
        ++files;
        if (auto why = fileDisagrees(e, copy); !why.empty()) {
            report.failed("index", e.path + ": " + why);
            return;
        }
    }
    report.ok("index", std::to_string(index->entries.size()) + " entries, the " + std::to_string(files) +
                           " files' bytes as the archive holds them");
}

// The deployed release as a launcher meets it: the manifest fetched with the
// launcher's own client (query, redirects, gzip, signature under PUBKEY),
// then its archive: reachable, the announced size, the digest, and whether
// the server resumes a cut download (Range).
int check(const std::vector<std::string>& args) {
    static const std::map<std::string_view, bool> kKnown{{"--pubkey", true}, {"--ca-file", false}};
    if (args.empty()) return usage("check needs the manifest URL");
    const std::string url = args.back();
    std::map<std::string, std::string> opts;
    if (auto bad = parseOptions(std::vector<std::string>(args.begin(), args.end() - 1), kKnown, opts))
        return usage(*bad);
    auto key = tarvo::b64Decode(opts["--pubkey"], tarvo::B64Alphabet::standard, tarvo::B64Padding::required);
    if (!key || key->size() != tarvo::kEd25519PublicKeySize)
        return usage("--pubkey is not a public key (44 characters of standard Base64)");
    const tarvo::Settings& built = tarvo::builtInSettings();
    // The roots that this build's launchers trust, unless told otherwise.
    const std::string caFile = opts.contains("--ca-file") ? opts["--ca-file"] : std::string(built.caFile);
    const std::string_view keys[] = {opts["--pubkey"]};
    const tarvo::Settings settings{url, built.profile, built.channel, keys, caFile};

    CheckReport report;
    auto m = tarvo::fetchManifest(settings);
    if (!m) {
        report.failed("manifest", m.error().message());
        return report.exitStatus();
    }
    report.ok("manifest", "version " + m->version + ", signature holds under " + opts["--pubkey"]);
    reportPublishersWord(report, *m);

    const std::string archiveUrl = m->downloadURL(tarvo::platform);
    const std::string checksum = m->checksum(tarvo::platform);
    std::optional<std::int64_t> size;
    if (m->archiveSize >= 0) size = m->archiveSize;

    // As a launcher asks for an archive: gzip not offered, the range over the
    // same client.
    tarvo::HttpSession session(tarvo::HttpOptions{.timeout = kArchiveTimeout, .caFile = caFile});
    auto response = session.get(archiveUrl);
    if (!response) {
        report.failed("archive", archiveUrl + ": " + response.error().message());
        return report.exitStatus();
    }
    if (response->status != 200) {
        report.failed("archive", archiveUrl + ": status " + std::to_string(response->status));
        return report.exitStatus();
    }
    report.ok("archive", archiveUrl + ": status 200");

    // Kept on disk for the index's check: an archive may be larger than memory.
    auto copy = tarvo::NewFile::create(tarvo::tempDir(), "tarvo-check-", ".zip");
    if (!copy) return failure(copy.error());
    const tarvo::RemoveOnExit removeCopy(copy->path());
    tarvo::Sha256 hash;
    std::int64_t read = 0;
    std::array<char, kChunkSize> buf;
    for (;;) {
        auto n = response->body->read(buf);
        if (!n) {
            report.failed("archive", "the body broke off after " + std::to_string(read) + " bytes: " +
                                         n.error().message());
            return report.exitStatus();
        }
        if (*n == 0) break;
        hash.update(std::string_view(buf.data(), *n));
        if (auto w = copy->write(std::string_view(buf.data(), *n)); !w) return failure(w.error());
        read += static_cast<std::int64_t>(*n);
    }
    if (auto closed = copy->close(); !closed) return failure(closed.error());
    const std::int64_t announced = response->contentLength;
    response->body.reset();  // the session's next request may start
    const std::string bytes = std::to_string(read) + " bytes";
    if (!size)
        report.skipped("size", "the manifest announces none; " + bytes + " served");
    else if (*size != read)
        report.failed("size", "the manifest announces " + std::to_string(*size) + ", the server sent " + bytes);
    else if (announced >= 0 && announced != read)
        report.failed("size", "Content-Length " + std::to_string(announced) + ", body " + bytes);
    else
        report.ok("size", bytes + ", as announced");

    auto digest = hash.finish();
    if (!digest) return failure(digest.error());
    if (tarvo::equalsIgnoringAsciiCase(tarvo::toHex(*digest), checksum))
        report.ok("digest", "SHA-256 " + tarvo::toHex(*digest));
    else
        report.failed("digest", "SHA-256 " + tarvo::toHex(*digest) + ", the manifest gives " + checksum);

    // A launcher resumes a cut download with a range of the rest; a server
    // that ignores it sends the whole archive again.
    const std::int64_t tailFrom = read > 0 ? read - 1 : 0;
    const std::string tail = "bytes=" + std::to_string(tailFrom) + "-";
    auto ranged = session.get(archiveUrl, tarvo::HttpRequest{.range = tarvo::ByteRange{.first = tailFrom}});
    if (!ranged) {
        report.failed("ranges", ranged.error().message());
    } else if (ranged->status != 206) {
        report.failed("ranges", "Range " + tail + " answered with status " + std::to_string(ranged->status) +
                                    ": a cut download would start over");
    } else {
        const std::string expected = "bytes " + std::to_string(read > 0 ? read - 1 : 0) + "-" +
                                     std::to_string(read > 0 ? read - 1 : 0) + "/" + std::to_string(read);
        const std::string got = ranged->header("Content-Range").value_or("");
        if (got == expected)
            report.ok("ranges", "Range " + tail + " answered with 206, " + got);
        else
            report.failed("ranges", "Range " + tail + " answered with Content-Range \"" + got + "\", not \"" +
                                        expected + "\"");
    }
    if (ranged) ranged->body.reset();
    checkIndex(report, session, archiveUrl, *m, copy->path(), read);
    return report.exitStatus();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("no command given");
    const std::string& cmd = args[0];
    const std::size_t n = args.size() - 1;
    if (cmd == "keygen" && n == 1) return keygen(args[1]);
    if (cmd == "pubkey" && n == 1) return pubkey(args[1]);
    if (cmd == "sign" && n == 2) return sign(args[1], args[2]);
    if (cmd == "verify" && n == 3) return verify(args[1], args[2], args[3]);
    if (cmd == "manifest") return manifest(std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "release") return release(std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "halt") return halt(std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "resign") return resign(std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "check") return check(std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "-h" || cmd == "--help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    return usage("unknown command or wrong number of arguments: " + cmd);
}
