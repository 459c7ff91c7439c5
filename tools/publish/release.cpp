// release: from an application folder to what a release uploads.
#include <chrono>
#include <filesystem>

#include "manifest_schema.h"
#include "payload.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "publish.h"
#include "settings.h"
#include "url.h"
#include "zip_writer.h"

namespace tarvo::publish {

// From an application folder to what a release uploads: the archive, the
// manifest, its signature and the server's snippet, all in OUTDIR.
int releaseCommand(const std::vector<std::string>& args) {
    static const KnownOptions kKnown{
        {"--key", true},         {"--version", true},      {"--base-url", true},      {"--min-version", false},
        {"--serve-dir", false},  {"--platform", false},    {"--expires-in", false},   {"--rollout-hours", false},
        {"--serial", false},
    };
    // The last two words are the folders, so options must come before them; the rest goes to
    // parseOptions.
    if (args.size() < 2) return usage("release needs DIR and OUTDIR");
    const std::string dir = args[args.size() - 2], outDir = args[args.size() - 1];
    Options opts;
    if (auto bad = parseOptions(std::vector<std::string>(args.begin(), args.end() - 2), kKnown, opts))
        return usage(*bad);
    // parseOptions has already refused a command line lacking a required option, so [] finds an
    // entry here instead of inserting an empty one.
    const std::string version = opts["--version"];
    if (auto bad = unplainVersion(version)) return usage(*bad);
    std::string baseUrl = opts["--base-url"];
    if (!tarvo::hasScheme(baseUrl, "https") || tarvo::splitUrl(baseUrl).host.empty())
        return usage("--base-url must be an https URL");
    while (baseUrl.ends_with('/')) baseUrl.pop_back();
    const std::string serveDir = opts.contains("--serve-dir") ? opts["--serve-dir"] : "/srv/tarvo";
    // The path goes unquoted into the alias lines of nginx.conf, where these characters could end
    // the directive or open a block. servedFrom later reads it back from a single line, which a
    // line break would split.
    if (!serveDir.starts_with('/') || serveDir.find_first_of(";{}\"\n") != std::string::npos)
        return usage("--serve-dir must be an absolute path without ;{}\" or line breaks");

    // unplainVersion lets no slash through, and signInto relies on that: it splits the URL at its
    // last slash to get this name and the base URL back.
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
        // Only the form and range are checked here, so that a malformed number is a usage error.
        // Whether it grows depends on the previous manifest, which nextSerial compares further
        // down.
        if (auto n = wholeOption("--serial", opts["--serial"], 1, tarvo::schema::kMaxSerial); !n)
            return usage(n.error().message());
    }

    // Refused here, not by the launchers of every user.
    if (auto tree = tarvo::checkPayloadTree(dir); !tree) return failure(Error::wrap(dir + ": ", tree.error()));
    // signInto reads the key again; this early pass makes an unusable key fail before OUTDIR is
    // created or the archive is packed.
    auto pem = tarvo::readFile(opts["--key"]);
    if (!pem) return failure(pem.error());
    auto pub = tarvo::ed25519PublicKeyFromPem(*pem);
    if (!pub) return failure(Error(opts["--key"] + ": " + pub.error().message()));

    // The serial grows from the manifest this folder held last.
    auto previous = previousManifest(outDir);
    if (!previous) return failure(previous.error());
    // An OUTDIR that does not exist yet counts as having no previous manifest, so the serial can
    // be settled before makeDirs. A --serial that does not grow thus stops the release before
    // anything is written.
    auto serial = nextSerial(*previous, opts.contains("--serial") ? std::optional(opts["--serial"]) : std::nullopt);
    if (!serial) return failure(serial.error());

    if (auto made = tarvo::makeDirs(outDir); !made) return failure(made.error());
    auto zip = tarvo::writeReproducibleZip(dir, in.archive);
    if (!zip) return failure(zip.error());
    // The hash and size are taken from the finished file, so the archive must be complete by now
    // and must not change afterwards.
    auto m = manifestJson(in);
    if (!m) return failure(m.error());
    namespace schema = tarvo::schema;
    // The signature covers the manifest's whole text, so the index place, serial, expiry and
    // rollout must all be set before signInto.
    schema::writeIndexPlace(*m, platformTag, *zip);
    schema::writeSerial(*m, *serial);
    // Counted from this moment: --expires-in 30 gives an expiry 2592000 seconds from now. Without
    // the option the manifest gets no expiry from this command.
    if (expiresIn) schema::writeExpires(*m, nowSeconds() + std::chrono::days(*expiresIn));
    if (rolloutHours) schema::writeRollout(*m, schema::Rollout{nowSeconds(), *rolloutHours});
    // The manifest, signature and snippet are replaced last, so a failure in an earlier step
    // leaves those of the previous release in place.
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

}  // namespace tarvo::publish
