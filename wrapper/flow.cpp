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
// How long a fatal error stays on the splash before the process ends, counted
// from when the window shows its page; how long fatal() waits for that. A
// window that is slower, or gone, does not hold the stop any longer.
constexpr auto kFatalDisplay = 5s;
constexpr auto kFatalPageWait = 5s;

// Opens the application; from then on the splash leaves the focus to it.
Result<> openApplication() {
    auto opened = launch();
    if (opened) processSplash().applicationOpened();
    return opened;
}

// The manifest check of the installed road. The fetch itself changes nothing;
// a manifest whose "min_version" is newer than the installed copy forces a
// reinstallation from that very manifest before that copy is opened. A
// manifest whose own version falls short of its minimum forces nothing: it
// would reinstall at every start, for ever.
std::optional<manifest> forcedUpdateManifest(std::string_view installed) {
    auto m = fetchManifest();
    if (!m || m->minVersion.empty() || !isNewer(installed, m->minVersion) || isNewer(m->version, m->minVersion))
        return std::nullopt;
    return std::move(*m);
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
    return openApplication();
}

// The stage labels that a failure of an installation road shows.
struct StageLabels {
    std::string_view fetch, manifest, download, install, marker, open;
};
constexpr StageLabels kFirstInstallLabels{"güncelleme denetimi (kurulu sürüm yok)", "manifest", "indirme/doğrulama",
                                          "kurulum", "sürüm işareti yazımı", "başlatma"};
// The forced road has a copy installed, one the manifest no longer allows to
// run, and installs from the manifest that said so: it fetches nothing.
constexpr StageLabels kForcedUpdateLabels{"", "zorunlu güncelleme: manifest", "zorunlu güncelleme: indirme/doğrulama",
                                          "zorunlu güncelleme: kurulum", "zorunlu güncelleme: sürüm işareti yazımı",
                                          "zorunlu güncelleme: başlatma"};

// Takes the update lock for an installation. One installer at a time: two
// launchers started together must not share the side and old directories.
// When another holds it, waits for it (bounded, showing so) and then, if the
// holder installed a copy of at least `minimumToOpen` meanwhile ("" accepts
// any, nullopt none), opens that copy and waits for it instead of installing
// again: nothing is returned then. It was installed from the current
// manifest, so like a first installation this start leaves the updater alone.
std::optional<UpdateLock> lockForInstallation(const std::optional<std::string>& minimumToOpen,
                                              const StageLabels& labels, std::string_view statusAfterWait) {
    (void)makeDirs(dataDir());
    std::optional<UpdateLock> lock = tryLock(lockFile());
    const bool waited = !lock;
    if (waited) {
        status("Başka bir kurulum bekleniyor…");
        auto granted = waitForLock(lockFile(), kInstallLockWait);
        if (!granted) fatal(labels.install, Error("güncelleme kilidi alınamadı"));
        lock.emplace(std::move(*granted));
    }
    // Again, though the start may have done it: the lock may have been busy
    // then, or its holder may have died since. A few queries when all is well.
    recoverStore(*lock);
    if (!waited) return lock;
    const std::string installed = installedVersion();
    if (minimumToOpen && !installed.empty() && !isNewer(installed, *minimumToOpen)) {
        lock->unlock();
        if (auto opened = openInstalled(installed); !opened) fatal(labels.open, opened.error());
        finish();
        return std::nullopt;
    }
    status(statusAfterWait);
    return lock;
}

// Downloads, verifies and installs the payload that `m` names, records it,
// lets the lock go and opens it.
void installFrom(std::string_view platformTag, const manifest& m, const StageLabels& labels, UpdateLock& lock) {
    splash& s = processSplash();
    s.version("v" + m.version);
    // Without a version the installation could not be recorded, and every
    // start would download it again.
    if (m.version.empty()) fatal(labels.manifest, Error("version yok"));

    const std::string url = m.downloadURL(platformTag);
    const std::string digest = m.checksum(platformTag);
    if (url.empty() || digest.empty())
        fatal(labels.manifest, Error(std::string(platformTag) + " için download_url/checksum yok"));

    status("İndiriliyor…");
    auto archive = downloadVerified(url, digest, onDownloadProgress);
    if (!archive) fatal(labels.download, archive.error());
    const RemoveOnExit archiveCleanup(*archive);  // from here on, on every way out
    s.progress(-1);

    status("Kuruluyor…");
    if (auto installed = installPayload(*archive, m.version); !installed) fatal(labels.install, installed.error());
    if (auto marked = writeFileAtomic(versionMarker(), m.version, kMarkerMode); !marked)
        fatal(labels.marker, marked.error());
    lock.unlock();

    status("Başlatılıyor…");
    prepareHandoff(m.version);
    if (auto opened = openApplication(); !opened) fatal(labels.open, opened.error());
    finish();
}

// The forced road: the installed copy is older than the manifest's
// "min_version" and is not opened; the manifest's own payload replaces it.
void forcedUpdate(std::string_view platformTag, const manifest& m) {
    const std::string_view forcing = "Zorunlu güncelleme uygulanıyor…";
    status(forcing);
    auto lock = lockForInstallation(m.minVersion, kForcedUpdateLabels, forcing);
    if (!lock) return;
    // Whoever held the lock may have installed something newer meanwhile:
    // never go back below it.
    if (const std::string installed = installedVersion(); !installed.empty() && !isNewer(installed, m.version)) {
        lock->unlock();
        if (auto opened = openInstalled(installed); !opened) fatal(kForcedUpdateLabels.open, opened.error());
        finish();
        return;
    }
    installFrom(platformTag, m, kForcedUpdateLabels, *lock);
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
    s.waitShown(kFatalPageWait);
    std::this_thread::sleep_for(kFatalDisplay);
    exitCode = 1;  // before the stop: the entry point reads it once the flow has returned
    s.close();
    throw FlowStopped{};
}

void firstInstall(std::string_view platformTag, const std::optional<std::string>& minimumToOpen) {
    const std::string_view checking = "Güncelleme denetleniyor…";
    status(checking);
    auto lock = lockForInstallation(minimumToOpen, kFirstInstallLabels, checking);
    if (!lock) return;
    auto m = fetchManifest();
    if (!m) fatal(kFirstInstallLabels.fetch, m.error());
    installFrom(platformTag, *m, kFirstInstallLabels, *lock);
}

void runFlow() {
    applyPendingUpdate();
    const std::string installed = installedVersion();
    if (installed.empty()) {
        firstInstall(platform);
        return;
    }
    if (auto forcing = forcedUpdateManifest(installed)) {
        forcedUpdate(platform, *forcing);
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
