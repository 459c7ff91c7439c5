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

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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
#include "payload.h"
#include "version.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "posix/unique_fd.h"

namespace {

using tarvo::Error;
using tarvo::Result;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kChunkSize = 32768;
constexpr std::string_view kDefaultUpdateType = "full";

constexpr const char* kUsage =
    "usage: tarvo-publish keygen KEYFILE\n"
    "       tarvo-publish pubkey KEYFILE\n"
    "       tarvo-publish sign KEYFILE FILE\n"
    "       tarvo-publish verify PUBKEY SIGNATURE FILE\n"
    "       tarvo-publish manifest --version V --url URL --archive ZIP [--platform P]\n"
    "                              [--update-type T] [--min-version V]\n";

// Reads a file in chunks, handing each to `sink`.
template <typename Sink>
Result<> readChunks(const std::string& path, Sink&& sink) {
    tarvo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return tarvo::failErrno("open " + path, errno);
    std::array<char, kChunkSize> buf;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tarvo::failErrno("read " + path, errno);
        }
        if (n == 0) return {};
        sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
}

Result<std::string> readWhole(const std::string& path) {
    std::string out;
    auto r = readChunks(path, [&](std::string_view chunk) { out.append(chunk); });
    if (!r) return propagate(r);
    return out;
}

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
    if (::fsync(fd.get()) != 0 || fd.close() != 0) {
        const int err = errno;
        ::unlink(keyFile.c_str());
        return failure(Error::fromErrno("write " + keyFile, err));
    }
    printLine(launcherKey(*pub));
    return kExitOk;
}

int pubkey(const std::string& keyFile) {
    auto pem = readWhole(keyFile);
    if (!pem) return failure(pem.error());
    auto pub = tarvo::ed25519PublicKeyFromPem(*pem);
    if (!pub) return failure(Error(keyFile + ": " + pub.error().message()));
    printLine(launcherKey(*pub));
    return kExitOk;
}

int sign(const std::string& keyFile, const std::string& file) {
    auto pem = readWhole(keyFile);
    if (!pem) return failure(pem.error());
    // Pure Ed25519 signs the message whole; manifests are small.
    auto message = readWhole(file);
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
    auto message = readWhole(file);
    if (!message) return failure(message.error());
    auto sig = tarvo::b64urlDecode(sigText);
    if (!sig) return failure(Error::wrap("signature not decodable: ", sig.error()));
    if (!tarvo::ed25519Verify(*key, *message, *sig)) return failure(Error("signature does NOT verify: " + file));
    printLine("OK");
    return kExitOk;
}

int manifest(const std::vector<std::string>& args) {
    static const std::map<std::string_view, bool> kKnown{
        {"--version", true},     {"--url", true},         {"--archive", true},
        {"--platform", false},   {"--update-type", false}, {"--min-version", false},
    };
    std::map<std::string, std::string> opts;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (!kKnown.contains(args[i])) return usage("unknown option " + args[i]);
        if (i + 1 >= args.size()) return usage(args[i] + " needs a value");
        if (!opts.emplace(args[i], args[i + 1]).second) return usage(args[i] + " given twice");
    }
    for (const auto& [name, required] : kKnown)
        if (required && !opts.contains(std::string(name))) return usage(std::string(name) + " is required");
    auto value = [&](const std::string& name, std::string_view fallback = {}) {
        const auto it = opts.find(name);
        return it == opts.end() ? std::string(fallback) : it->second;
    };
    const std::string platformTag = value("--platform", tarvo::platform);
    if (platformTag.empty()) return usage("--platform must not be empty");
    // A minimum above the release's own version would make every launcher
    // reinstall it at every start; launchers ignore such a minimum.
    if (opts.contains("--min-version") && tarvo::isNewer(value("--version"), value("--min-version")))
        return usage("--min-version " + value("--min-version") + " is newer than --version " + value("--version"));

    const std::string archive = value("--archive");
    if (auto zip = tarvo::checkZipArchive(archive); !zip) return failure(zip.error());
    if (auto program = checkProgramListed(archive); !program) return failure(program.error());

    tarvo::Sha256 hash;
    std::uint64_t size = 0;
    if (auto r = readChunks(archive,
                            [&](std::string_view chunk) {
                                hash.update(chunk);
                                size += chunk.size();
                            });
        !r)
        return failure(r.error());
    auto digest = hash.finish();
    if (!digest) return failure(digest.error());

    nlohmann::ordered_json out;
    out["version"] = value("--version");
    out["update_type"] = value("--update-type", kDefaultUpdateType);
    out["download_url_" + platformTag] = value("--url");
    out["checksum_" + platformTag] = tarvo::toHex(*digest);
    // Bounds the download: a server can send no more than this.
    out["size_" + platformTag] = size;
    if (opts.contains("--min-version")) out["min_version"] = value("--min-version");
    try {
        printLine(out.dump(2));
    } catch (const nlohmann::json::exception& e) {  // text that is not UTF-8
        return failure(Error(e.what()));
    }
    return kExitOk;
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
    if (cmd == "-h" || cmd == "--help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    return usage("unknown command or wrong number of arguments: " + cmd);
}
