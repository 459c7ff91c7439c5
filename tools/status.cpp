// tarvo-status: what the data directory says, for support. Prints the
// installed version, a staged update, a copy on trial, the kept manifest, the
// remembered failed releases and refused archives, the last check, the last
// error and any interrupted update that the next start will finish or undo;
// `--json` the same for machines; `--bundle FILE` a .tar.gz of the records
// for a support ticket (status_bundle.h).
//
// Takes no lock and changes nothing, so it runs beside a launcher or an
// updater: the legacy folder is read where it is, a kept manifest that does
// not verify is reported and left. The data directory is the one the launcher
// resolves from HOME.
//
// Exit status: 0 when it reported (and wrote the bundle), 1 when the bundle
// could not be written, 2 for a bad command line; the message is one Turkish
// line on standard error.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "datadir.h"
#include "settings.h"
#include "status_bundle.h"
#include "status_report.h"
#include "platform/fs.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage = "kullanım: tarvo-status [--json] [--bundle DOSYA]\n";

void put(std::FILE* to, std::string_view text) { (void)std::fwrite(text.data(), 1, text.size(), to); }

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::optional<std::string> bundle;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--bundle" && i + 1 < argc && !bundle) {
            bundle = argv[++i];
        } else if (arg == "--help") {
            put(stdout, kUsage);
            return kExitOk;
        } else {
            put(stderr, kUsage);
            return kExitUsage;
        }
    }
    if (bundle && bundle->empty()) {
        put(stderr, kUsage);
        return kExitUsage;
    }

    const std::string home = tarvo::dataRoot();
    const tarvo::Store store = tarvo::storeAsFound(home);
    const bool legacy = store.dataDir != tarvo::dataDirFor(home, tarvo::kDataFolder);
    const tarvo::StatusReport report = tarvo::readStatus(store, legacy, tarvo::builtInSettings());
    const std::string text = tarvo::statusText(report);
    if (bundle) {
        if (auto written = tarvo::writeBundle(store, text, home, *bundle); !written) {
            put(stderr, "tarvo-status: destek paketi yazılamadı: " + written.error().message() + "\n");
            return kExitFailure;
        }
    }
    put(stdout, json ? tarvo::statusJson(report) : text);
    if (bundle) put(stderr, "Destek paketi yazıldı: " + *bundle + "\n");
    std::fflush(stdout);
    return kExitOk;
}
