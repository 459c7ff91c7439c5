#include "flow.h"

#include <chrono>
#include <string>
#include <thread>

#include "bgupdate.h"
#include "datadir.h"
#include "download.h"
#include "manifest.h"
#include "payload.h"
#include "progress_text.h"
#include "recovery.h"
#include "splash.h"
#include "version.h"
#include "platform/fs.h"
#include "platform/lock.h"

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
Result<> openApplication(const FlowContext& flow) {
    auto opened = launch();
    if (opened) flow.window.applicationOpened();
    return opened;
}

// The manifest check of the installed road. The fetch itself changes nothing;
// a manifest whose "min_version" is newer than the installed copy forces a
// reinstallation from that very manifest before that copy is opened. A
// manifest whose own version falls short of its minimum forces nothing: it
// would reinstall at every start, for ever.
std::optional<manifest> forcedUpdateManifest(const FlowContext& flow, std::string_view installed) {
    auto m = fetchManifest(flow.settings);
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
Result<> openInstalled(const FlowContext& flow, const std::string& installed) {
    flow.window.version("v" + installed);
    status(flow, "Başlatılıyor…");
    prepareHandoff(installed);
    return openApplication(flow);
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
std::optional<UpdateLock> lockForInstallation(const FlowContext& flow, const std::optional<std::string>& minimumToOpen,
                                              const StageLabels& labels, std::string_view statusAfterWait) {
    (void)makeDirs(dataDir());
    Result<UpdateLock> first = tryLock(lockFile());
    const bool waited = !first && lockBusy(first.error());
    if (waited) status(flow, "Başka bir kurulum bekleniyor…");
    Result<UpdateLock> lock = waited ? waitForLock(lockFile(), kInstallLockWait) : std::move(first);
    // A lock file that cannot be opened ends the road at once: waiting would not help.
    if (!lock) fatal(flow, labels.install, lock.error());
    // Again, though the start may have done it: the lock may have been busy
    // then, or its holder may have died since. A few queries when all is well.
    recoverStore(*lock);
    if (!waited) return std::move(*lock);
    const std::string installed = installedVersion();
    if (minimumToOpen && !installed.empty() && !isNewer(installed, *minimumToOpen)) {
        lock->unlock();
        if (auto opened = openInstalled(flow, installed); !opened) fatal(flow, labels.open, opened.error());
        finish(flow);
        return std::nullopt;
    }
    status(flow, statusAfterWait);
    return std::move(*lock);
}

// Downloads, verifies and installs the payload that `m` names, records it,
// lets the lock go and opens it.
void installFrom(const FlowContext& flow, std::string_view platformTag, const manifest& m, const StageLabels& labels,
                 UpdateLock& lock) {
    splash& s = flow.window;
    s.version("v" + m.version);
    // Without a version the installation could not be recorded, and every
    // start would download it again.
    if (m.version.empty()) fatal(flow, labels.manifest, Error("version yok"));

    const std::string url = m.downloadURL(platformTag);
    const std::string digest = m.checksum(platformTag);
    if (url.empty() || digest.empty())
        fatal(flow, labels.manifest, Error(std::string(platformTag) + " için download_url/checksum yok"));

    status(flow, "İndiriliyor…");
    auto archive = downloadVerified(flow.settings, url, digest,
                                    [&s](std::int64_t done, std::int64_t total, double rate) {
                                        onDownloadProgress(s, done, total, rate);
                                    });
    if (!archive) fatal(flow, labels.download, archive.error());
    const RemoveOnExit archiveCleanup(*archive);  // from here on, on every way out
    s.progress(-1);

    status(flow, "Kuruluyor…");
    if (auto installed = installPayload(*archive, m.version); !installed) fatal(flow, labels.install, installed.error());
    if (auto marked = writeFileAtomic(versionMarker(), m.version, kMarkerMode); !marked)
        fatal(flow, labels.marker, marked.error());
    lock.unlock();

    status(flow, "Başlatılıyor…");
    prepareHandoff(m.version);
    if (auto opened = openApplication(flow); !opened) fatal(flow, labels.open, opened.error());
    finish(flow);
}

// The forced road: the installed copy is older than the manifest's
// "min_version" and is not opened; the manifest's own payload replaces it.
void forcedUpdate(const FlowContext& flow, std::string_view platformTag, const manifest& m) {
    const std::string_view forcing = "Zorunlu güncelleme uygulanıyor…";
    status(flow, forcing);
    auto lock = lockForInstallation(flow, m.minVersion, kForcedUpdateLabels, forcing);
    if (!lock) return;
    // Whoever held the lock may have installed something newer meanwhile:
    // never go back below it.
    if (const std::string installed = installedVersion(); !installed.empty() && !isNewer(installed, m.version)) {
        lock->unlock();
        if (auto opened = openInstalled(flow, installed); !opened) fatal(flow, kForcedUpdateLabels.open, opened.error());
        finish(flow);
        return;
    }
    installFrom(flow, platformTag, m, kForcedUpdateLabels, *lock);
}

}  // namespace

void status(const FlowContext& flow, std::string_view text) { flow.window.status(text); }

void finish(const FlowContext& flow) {
    status(flow, "Hazırlanıyor…");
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
    flow.window.close();
}

void fatal(const FlowContext& flow, std::string_view stage, const Error& error) {
    splash& s = flow.window;
    s.errorState(std::string(stage) + ": " + error.message());
    s.waitShown(kFatalPageWait);
    std::this_thread::sleep_for(kFatalDisplay);
    exitCode = 1;  // before the stop: the entry point reads it once the flow has returned
    s.close();
    throw FlowStopped{};
}

void firstInstall(const FlowContext& flow, std::string_view platformTag, const std::optional<std::string>& minimumToOpen) {
    const std::string_view checking = "Güncelleme denetleniyor…";
    status(flow, checking);
    auto lock = lockForInstallation(flow, minimumToOpen, kFirstInstallLabels, checking);
    if (!lock) return;
    auto m = fetchManifest(flow.settings);
    if (!m) fatal(flow, kFirstInstallLabels.fetch, m.error());
    installFrom(flow, platformTag, *m, kFirstInstallLabels, *lock);
}

void runFlow(const FlowContext& flow) {
    applyPendingUpdate();
    const std::string installed = installedVersion();
    if (installed.empty()) {
        firstInstall(flow, platform);
        return;
    }
    if (auto forcing = forcedUpdateManifest(flow, installed)) {
        forcedUpdate(flow, platform, *forcing);
        return;
    }
    if (openInstalled(flow, installed)) {
        spawnBackgroundUpdate(flow.argument0);
        finish(flow);
        return;
    }
    // The installed copy cannot be opened: forget it and install afresh.
    (void)removeFile(versionMarker());
    flow.window.progress(-1);
    firstInstall(flow, platform, std::nullopt);
}

void runFlowThread(const FlowContext& flow) noexcept {
    try {
        runFlow(flow);
    } catch (const FlowStopped&) {
        // fatal() has shown the error and queued the stop; the clean-ups ran while unwinding.
    }
}

}  // namespace tarvo
