// tarvo-publish: the publisher's side of the update service. Makes the
// signing key, prints the public key that a launcher is built with, writes a
// manifest for an archive, makes, halts and re-signs a release, and checks a
// deployed one, with the launcher's own Ed25519, Base64 and SHA-256 code.
// Each subcommand lives in a file of its own; publish.h lists them.
#include <cstdio>
#include <string>
#include <vector>

#include "publish.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvo::publish;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("no command given");
    const std::string& cmd = args[0];
    const std::size_t n = args.size() - 1;
    if (cmd == "keygen" && n == 1) return keygenCommand(args[1]);
    if (cmd == "pubkey" && n == 1) return pubkeyCommand(args[1]);
    if (cmd == "sign" && n == 2) return signCommand(args[1], args[2]);
    if (cmd == "verify" && n == 3) return verifyCommand(args[1], args[2], args[3]);
    if (cmd == "manifest") return manifestCommand(std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "release") return releaseCommand(std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "halt") return haltCommand(std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "resign") return resignCommand(std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "check") return checkCommand(std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "-h" || cmd == "--help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    return usage("unknown command or wrong number of arguments: " + cmd);
}
