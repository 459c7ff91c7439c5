// What the files of tarvo-publish share: the exit statuses, the one-line
// error, the options, the manifest's writer, the serial rules, the server's
// snippet and the signing of a release folder, and the subcommands that
// main.cpp dispatches to, one file each.
//
// Exit status: 0 success, 1 failure (or a signature that does not verify),
// 2 usage error. Errors are one line on standard error. The private key is
// never printed.
//
// One thread; every function prints only what its comment says.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tarvo::publish {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr std::size_t kChunkSize = 32768;
// What a release writes is uploaded and served: readable by all.
inline constexpr unsigned kReleaseFileMode = 0644;
inline constexpr std::string_view kDefaultUpdateType = "full";

// Output and options (options.cpp) -------------------------------------------

// "tarvo-publish: <message>" on standard error; kExitFailure.
int failure(const Error& e);
// "tarvo-publish: <why> (see ...)" on standard error; kExitUsage.
int usage(std::string_view why);
// `text` and a line end on standard output.
void printLine(std::string_view text);

using Options = std::map<std::string, std::string>;
// Option name -> whether it is required.
using KnownOptions = std::map<std::string_view, bool>;
// Options of the form "--name value", each at most once, among `known`.
// Fills `opts`; returns the usage error's text, if any.
std::optional<std::string> parseOptions(const std::vector<std::string>& args, const KnownOptions& known,
                                        Options& opts);
// A whole number from `low` to `high` given as --name, or why not.
Result<std::int64_t> wholeOption(const std::string& name, const std::string& text, std::int64_t low,
                                 std::int64_t high);
std::chrono::sys_seconds nowSeconds();

// Keys (keys.cpp) --------------------------------------------------------------

// The launcher's form of a public key: 44 characters of standard Base64.
std::string launcherKey(std::string_view raw);

// The manifest (manifest_cmd.cpp) ------------------------------------------------

struct ManifestInput {
    std::string version, updateType, platformTag, url, archive;
    std::optional<std::string> minVersion;
};
// Why a --version, a --platform, or the minimum of `in` is refused, or nothing.
std::optional<std::string> unplainVersion(std::string_view v);
std::optional<std::string> unplainPlatform(std::string_view tag);
std::optional<std::string> minimumAboveVersion(const ManifestInput& in);
// The manifest for `in.archive`, which must be an archive that the launcher
// would unpack: a zip listing an executable tarvo.app/AppRun.
Result<nlohmann::ordered_json> manifestJson(const ManifestInput& in);
// The text of a manifest as it is signed and served.
Result<std::string> manifestDump(const nlohmann::ordered_json& m);

// The serial rules (serial.cpp) --------------------------------------------------

// The manifest in OUTDIR as the last signing left it; nothing when there is none.
Result<std::optional<nlohmann::ordered_json>> previousManifest(const std::string& outDir);
// The serial of the next signing: --serial when given (it must grow), or
// max(now in seconds since 1970, the previous serial + 1).
Result<std::int64_t> nextSerial(const std::optional<nlohmann::ordered_json>& previous,
                                const std::optional<std::string>& given);

// The server's part (nginx.cpp) ----------------------------------------------------

// The nginx snippet of a release: the manifest with its signature and a short
// cache life, the archives under their versioned names with a long one.
std::string nginxSnippet(std::string_view version, std::string_view signature, std::string_view archiveName,
                         std::string_view baseUrl, std::string_view serveDir);
// Where the server serves the release in `outDir` from, as its snippet says;
// the default when there is none.
std::string servedFrom(const std::string& outDir);

// A release folder signed (signing.cpp) -------------------------------------------

// Signs `m` with the key in `keyFile` and rewrites all three files of
// `outDir` (latest.json, latest.sig, nginx.conf), then checks the signature
// of what was written; the launcher's form of the public key.
Result<std::string> signInto(const std::string& keyFile, const std::string& outDir, const nlohmann::ordered_json& m,
                             const std::string& platformTag, const std::string& serveDir);
// The platform whose archive a manifest names: the first "download_url_<tag>".
std::string platformOf(const nlohmann::ordered_json& m);
// What a signing says: serial, expiry, halt, the files, the key.
void printSigned(const nlohmann::ordered_json& m, const std::string& outDir, const std::string& key);

// The subcommands: each returns the process's exit status. `args` are the
// command line's words after the subcommand's name.
int keygenCommand(const std::string& keyFile);
int pubkeyCommand(const std::string& keyFile);
int signCommand(const std::string& keyFile, const std::string& file);
int verifyCommand(std::string_view pubText, std::string_view sigText, const std::string& file);
int manifestCommand(const std::vector<std::string>& args);  // manifest_cmd.cpp
int releaseCommand(const std::vector<std::string>& args);   // release.cpp
int haltCommand(const std::vector<std::string>& args);      // resign.cpp
int resignCommand(const std::vector<std::string>& args);    // resign.cpp
int checkCommand(const std::vector<std::string>& args);     // check.cpp

}  // namespace tarvo::publish
