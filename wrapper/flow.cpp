#include "flow.h"

#include <chrono>
#include <string>
#include <thread>

#include "bgupdate.h"
#include "datadir.h"
#include "download.h"
#include "fs.h"
#include "manifest.h"
#include "payload.h"
#include "progress_text.h"
#include "splash.h"
#include "version.h"

namespace tarvo {

std::atomic<int> exitCode{0};

namespace {

using namespace std::chrono_literals;

// Waiting for the application's ready marker: polled, not watched.
constexpr auto kReadyPoll = 150ms;
constexpr auto kReadyTimeout = 25s;
constexpr auto kReadySettle = 250ms;
// How long a fatal error stays on the splash before the process ends.
constexpr auto kFatalDisplay = 5s;

// The manifest check of the installed road. The fetch itself changes nothing;
// a manifest whose "min_version" is newer than the installed copy forces a
// reinstallation before that copy is opened.
bool forcedUpdateRequired(std::string_view installed) {
    auto m = fetchManifest();
    return m && !m->minVersion.empty() && isNewer(installed, m->minVersion);
}

}  // namespace

void status(std::string_view text) { processSplash().status(text); }

void finish() {
    status("Hazırlanıyor…");
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (statPath(readyMarker())) {
            std::this_thread::sleep_for(kReadySettle);
            break;
        }
        std::this_thread::sleep_for(kReadyPoll);
    }
    // The marker may never have been created.
    (void)removeFile(readyMarker());
    processSplash().close();
}

void fatal(std::string_view stage, const Error& error) {
    splash& s = processSplash();
    s.errorState(std::string(stage) + ": " + error.message());
    std::this_thread::sleep_for(kFatalDisplay);
    exitCode = 1;  // before the stop: the main thread reads it once the loop has returned
    s.close();
    throw FlowStopped{};
}

void firstInstall(std::string_view platformTag) {
    splash& s = processSplash();
    status("Güncelleme denetleniyor…");
    auto m = fetchManifest();
    if (!m) fatal("güncelleme denetimi (kurulu sürüm yok)", m.error());
    s.version("v" + m->version);

    const std::string url = m->downloadURL(platformTag);
    const std::string digest = m->checksum(platformTag);
    if (url.empty() || digest.empty())
        fatal("manifest", Error(std::string(platformTag) + " için download_url/checksum yok"));

    status("İndiriliyor…");
    auto archive = downloadVerified(url, digest, onDownloadProgress);
    if (!archive) fatal("indirme/doğrulama", archive.error());
    const RemoveOnExit archiveCleanup(*archive);  // from here on, on every way out
    s.progress(-1);

    status("Kuruluyor…");
    if (auto installed = installPayload(*archive); !installed) fatal("kurulum", installed.error());
    (void)makeDirs(dataDir());
    // The unpacked files reach the disk before the marker that vouches for them.
    (void)syncFileSystemOf(payloadDir());
    if (auto marked = writeFileAtomic(versionMarker(), m->version, kMarkerMode); !marked)
        fatal("sürüm işareti yazımı", marked.error());

    status("Başlatılıyor…");
    prepareHandoff(m->version);
    if (auto opened = launch(); !opened) fatal("başlatma", opened.error());
    finish();
}

void runFlow() {
    applyPendingUpdate();
    const std::string installed = installedVersion();
    if (!installed.empty()) {
        if (forcedUpdateRequired(installed)) {
            status("Zorunlu güncelleme uygulanıyor…");
            firstInstall(platform);
            return;
        }
        splash& s = processSplash();
        s.version("v" + installed);
        status("Başlatılıyor…");
        prepareHandoff(installed);
        if (launch()) {
            spawnBackgroundUpdate();
            finish();
            return;
        }
        // The installed copy cannot be opened: forget it and install afresh.
        (void)removeFile(versionMarker());
        s.progress(-1);
    }
    firstInstall(platform);
}

void runFlowThread() noexcept {
    try {
        runFlow();
    } catch (const FlowStopped&) {
        // fatal() has shown the error and queued the stop; the clean-ups ran while unwinding.
    }
}

}  // namespace tarvo
