// halt and resign: a release already made, signed again.
#include <chrono>
#include <functional>

#include "manifest_schema.h"
#include "publish.h"

namespace tarvo::publish {

namespace {

// The release in OUTDIR signed again, with a new serial, the rest as
// `change` leaves it.
int resignRelease(const std::vector<std::string>& args, const KnownOptions& known,
                  const std::function<std::optional<std::string>(nlohmann::ordered_json&,
                                                                 Options&)>& change) {
    if (args.empty()) return usage("OUTDIR is required");
    const std::string outDir = args.back();
    Options opts;
    if (auto bad = parseOptions(std::vector<std::string>(args.begin(), args.end() - 1), known, opts))
        return usage(*bad);
    auto previous = previousManifest(outDir);
    if (!previous) return failure(previous.error());
    if (!*previous) return failure(Error(outDir + ": no latest.json; make the release first"));
    nlohmann::ordered_json m = **previous;
    if (auto bad = change(m, opts)) return usage(*bad);
    auto serial = nextSerial(*previous, opts.contains("--serial") ? std::optional(opts["--serial"]) : std::nullopt);
    if (!serial) return failure(serial.error());
    tarvo::schema::writeSerial(m, *serial);
    auto key = signInto(opts["--key"], outDir, m, platformOf(m), servedFrom(outDir));
    if (!key) return failure(key.error());
    printLine(tarvo::schema::text(m, tarvo::schema::kVersion) + " in " + outDir + " signed again:");
    printSigned(m, outDir, *key);
    return kExitOk;
}

}  // namespace

// No launcher stages the release any more, and the forced road does not
// install it. Copies already running it keep it.
int haltCommand(const std::vector<std::string>& args) {
    static const KnownOptions kKnown{{"--key", true}, {"--serial", false}};
    return resignRelease(args, kKnown, [](nlohmann::ordered_json& m, Options&) {
        tarvo::schema::writeHalted(m, true);
        return std::optional<std::string>();
    });
}

// A new serial and a new expiry, the rest kept: done on a schedule, where the
// key lives, so that a served manifest never expires.
int resignCommand(const std::vector<std::string>& args) {
    static const KnownOptions kKnown{
        {"--key", true}, {"--serial", false}, {"--expires-in", false}};
    return resignRelease(args, kKnown,
                         [](nlohmann::ordered_json& m, Options& opts) -> std::optional<std::string> {
                             const std::string expires(tarvo::schema::kExpires);
                             if (!opts.contains("--expires-in")) {
                                 if (m.contains(expires))
                                     return "--expires-in is required: the manifest expires " +
                                            m[expires].dump();
                                 return std::nullopt;
                             }
                             auto days = wholeOption("--expires-in", opts["--expires-in"], 1, 3650);
                             if (!days) return days.error().message();
                             tarvo::schema::writeExpires(m, nowSeconds() + std::chrono::days(*days));
                             return std::nullopt;
                         });
}

}  // namespace tarvo::publish
