#include "flow.h"

#include <chrono>
#include <string>
#include <thread>

#include "bgupdate.h"
#include "detach_unix.h"
#include "datadir.h"
#include "download.h"
#include "fs.h"
#include "manifest.h"
#include "payload.h"
#include "progress_text.h"
#include "recovery.h"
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
// reinstallation before that copy is opened. Returns that minimum.
std::optional<std::string> forcedMinimum(std::string_view installed) {
    auto m = fetchManifest();
    if (m && !m->minVersion.empty() && isNewer(installed, m->minVersion)) return m->minVersion;
    return std::nullopt;
}

// The longest an installation under the update lock can take: the manifest's
// 6 s, the download's 600 s, and time to unpack. A start that waits longer
// for its predecessor gives up.
constexpr std::chrono::seconds kInstallLockWait{660};

// Shows the installed copy's version and starts it. Fails, having shown
// "Başlatılıyor…", when it cannot be started.
Result<> openInstalled(const std::string& installed) {
    processSplash().version("v" + installed);
    status("Başlatılıyor…");
    prepareHandoff(installed);
    return launch();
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

void firstInstall(std::string_view platformTag, const std::optional<std::string>& minimumToOpen) {
    splash& s = processSplash();
    status("Güncelleme denetleniyor…");

    // One installer at a time: two launchers started together must not share
    // the side and old directories. The lock is held until the marker is written.
    (void)makeDirs(dataDir());
    std::optional<UpdateLock> lock = tryLock(lockFile());
    bool waited = false;
    if (!lock) {
        status("Başka bir kurulum bekleniyor…");
        auto granted = waitForLock(lockFile(), kInstallLockWait);
        if (!granted) fatal("kurulum", Error("güncelleme kilidi alınamadı"));
        lock.emplace(std::move(*granted));
        waited = true;
    }
    recoverStore(*lock);
    if (waited) {
        // Whoever held the lock may have installed what this start needs. It
        // was installed from the current manifest: like a first installation,
        // this start leaves the updater alone.
        const std::string installed = installedVersion();
        if (minimumToOpen && !installed.empty() && !isNewer(installed, *minimumToOpen)) {
            lock->unlock();
            if (auto opened = openInstalled(installed); !opened) fatal("başlatma", opened.error());
            finish();
            return;
        }
        status("Güncelleme denetleniyor…");
    }

    auto m = fetchManifest();
    if (!m) fatal("güncelleme denetimi (kurulu sürüm yok)", m.error());
    s.version("v" + m->version);
    // Without a version the installation could not be recorded, and every
    // start would download it again.
    if (m->version.empty()) fatal("manifest", Error("version yok"));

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
    if (auto installed = installPayload(*archive, m->version); !installed) fatal("kurulum", installed.error());
    if (auto marked = writeFileAtomic(versionMarker(), m->version, kMarkerMode); !marked)
        fatal("sürüm işareti yazımı", marked.error());
    lock->unlock();

    status("Başlatılıyor…");
    prepareHandoff(m->version);
    if (auto opened = launch(); !opened) fatal("başlatma", opened.error());
    finish();
}

void runFlow() {
    applyPendingUpdate();
    const std::string installed = installedVersion();
    if (installed.empty()) {
        firstInstall(platform);
        return;
    }
    if (auto forced = forcedMinimum(installed)) {
        status("Zorunlu güncelleme uygulanıyor…");
        firstInstall(platform, *forced);
        return;
    }
    if (openInstalled(installed)) {
        spawnBackgroundUpdate();
        finish();
        return;
    }
    // The installed copy cannot be opened: forget it and install afresh.
    (void)removeFile(versionMarker());
    processSplash().progress(-1);
    firstInstall(platform, std::nullopt);
}

void runFlowThread() noexcept {
    try {
        runFlow();
    } catch (const FlowStopped&) {
        // fatal() has shown the error and queued the stop; the clean-ups ran while unwinding.
    }
}

}  // namespace tarvo
