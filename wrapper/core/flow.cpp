#include "flow.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "bgupdate.h"
#include "datadir.h"
#include "download.h"
#include "kept_manifest.h"
#include "manifest.h"
#include "network_route.h"
#include "payload.h"
#include "progress_text.h"
#include "recovery.h"
#include "release_records.h"
#include "road_events.h"
#include "splash.h"
#include "staged_release.h"
#include "swap.h"
#include "trial.h"
#include "update_policy.h"
#include "version.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/process.h"

namespace tarvo {

std::atomic<int> exitCode{0};

namespace {

using namespace std::chrono_literals;

// The stage label of an exception that nothing on the road expected, and the
// error text of one that carries none.
constexpr std::string_view kUnexpectedStage = "beklenmeyen hata";
constexpr std::string_view kUnknownException = "bilinmeyen istisna";

// Opens the application; from then on the splash leaves the focus to it.
Result<RunningProgram> openApplication(const FlowContext& flow, std::string_view version) {
    auto opened = launch(flow.store);
    if (opened) {
        flow.window.applicationOpened();
        flow.log.record(kEventOpen, {{"version", version}, {"outcome", "opened"}});
    } else {
        flow.log.record(kEventOpen, {{"version", version}, {"outcome", "failed"}, LogField(opened.error())});
    }
    return opened;
}

enum class ReadyWait { ready, timedOut, applicationFailed };

// Polls for the ready marker until the deadline. With `watched`, an
// application that ends with a failure first ends the wait; one that ends
// with status 0 (a script that starts the real program and returns) is no
// longer watched, and the wait goes on.
ReadyWait waitForReady(const FlowContext& flow, RunningProgram* watched) {
    const FlowTiming& timing = flow.timing;
    const Store& store = flow.store;
    const auto deadline = flow.clock.now() + timing.readyTimeout;
    while (flow.clock.now() < deadline) {
        if (pathExists(store.readyMarker)) {
            flow.clock.sleepFor(timing.readySettle);
            return ReadyWait::ready;
        }
        if (watched) {
            if (const auto end = watched->poll()) {
                // Asked again now that it has ended: a marker created just
                // before a failing end came before it.
                if (end->failed && !pathExists(store.readyMarker)) return ReadyWait::applicationFailed;
                watched = nullptr;
                continue;
            }
        }
        flow.clock.sleepFor(timing.readyPoll);
    }
    return ReadyWait::timedOut;
}

std::optional<manifest> fetchedWithin(const FlowContext& flow, std::chrono::milliseconds budget) {
    auto m = fetchManifest(flow.settings, budget);
    if (!m) {
        recordManifest(flow.log, "fetched", nullptr, &m.error());
        return std::nullopt;
    }
    recordManifest(flow.log, "fetched", &*m, nullptr);
    return std::move(*m);
}

// What the service answered this start, once it has been asked: nothing when
// it did not answer in time.
using StartAnswer = std::optional<manifest>;

// The manifest check of the installed road. It asks the service for a short
// while only (unless `asked` holds its answer already: the start asks before
// a swap), and also reads the manifest that the updater kept, so that a
// forced update announced while the line was down takes effect at the first
// start that sees it, fetched or kept. A manifest that the update policy
// says forces a reinstallation (update_policy.h) is installed from before the
// installed copy is opened; nothing else of it changes the road.
std::optional<manifest> forcedUpdateManifest(const FlowContext& flow, std::string_view installed,
                                             std::optional<StartAnswer> asked) {
    std::optional<manifest> fetched =
        asked ? std::move(*asked) : fetchedWithin(flow, flow.timing.installedRoadFetchBudget);
    const std::optional<manifest> kept = keptManifest(flow.store, flow.settings);
    recordManifest(flow.log, "kept", kept ? &*kept : nullptr, nullptr);
    std::optional<manifest> latest = fresherManifest(fetched, kept);
    if (!latest) {
        recordManifest(flow.log, "none", nullptr, nullptr);
        return std::nullopt;
    }
    const PolicyFacts facts = readPolicyFacts(PolicyAsker::start, flow.store, std::string(installed), flow.clock.wallNow());
    const auto forces = [&](const manifest& m) {
        const UpdateDecision decision = decideUpdate(PolicyAsker::start, m, platform, facts);
        // The fresher of the two shares its decoded members with its source.
        recordDecision(flow.log, decision, m, fetched && fetched->fields == m.fields ? "fetched" : "kept");
        return decision.action == UpdateAction::force;
    };
    if (!forces(*latest)) return std::nullopt;
    // Only the kept manifest forces, and the service did not answer in time:
    // it gets its whole time-out once, so that a line that is merely slow
    // never sends a start down the forced road on what may be old news. A
    // start that would open the copy pays nothing for this.
    if (!fetched) {
        fetched = fetchedWithin(flow, flow.timing.manifestTimeout);
        // A kept list of proxies may be another network's: found afresh once.
        if (!fetched && flow.findProxiesAgain && flow.findProxiesAgain())
            fetched = fetchedWithin(flow, flow.timing.manifestTimeout);
        if (fetched) latest = fresherManifest(fetched, kept);
        if (!forces(*latest)) return std::nullopt;
    }
    return latest;
}

// Shows the installed copy's version and starts it. Fails, having shown
// "Başlatılıyor…", when it cannot be started.
Result<RunningProgram> openInstalled(const FlowContext& flow, const std::string& installed) {
    flow.window.version("v" + installed);
    status(flow, "Başlatılıyor…");
    prepareHandoff(flow.store, installed);
    return openApplication(flow, installed);
}

// The stage labels that a failure of an installation road shows, and whether
// the road needs the manifest's version.
struct StageLabels {
    std::string_view fetch, manifest, download, install, marker, open;
    // A first installation installs a release without a version all the
    // same: the user has nothing else to open, and the empty marker sends the
    // next start down this road again.
    bool versionRequired = true;
};
constexpr StageLabels kFirstInstallLabels{"güncelleme denetimi (kurulu sürüm yok)",
                                          "manifest",
                                          "indirme/doğrulama",
                                          "kurulum",
                                          "sürüm işareti yazımı",
                                          "başlatma",
                                          false};
// The forced road has a copy installed, one the manifest no longer allows to
// run, and installs from the manifest that said so: it fetches nothing.
constexpr StageLabels kForcedUpdateLabels{"", "zorunlu güncelleme: manifest", "zorunlu güncelleme: indirme/doğrulama",
                                          "zorunlu güncelleme: kurulum", "zorunlu güncelleme: sürüm işareti yazımı",
                                          "zorunlu güncelleme: başlatma"};

// Takes the update lock for an installation. One installer at a time: two
// launchers started together must not share the side and old directories.
// When another holds it, waits for it, showing so, as long as the holder
// shows progress (progress_record.h), and then, if the
// holder installed a copy of at least `minimumToOpen` meanwhile ("" accepts
// any, nullopt none), opens that copy and waits for it instead of installing
// again: nothing is returned then. It was installed from the current
// manifest, so like a first installation this start leaves the updater alone.
std::optional<UpdateLock> lockForInstallation(const FlowContext& flow, const std::optional<std::string>& minimumToOpen,
                                              const StageLabels& labels, std::string_view statusAfterWait) {
    const Store& store = flow.store;
    (void)makeDirs(store.dataDir);
    Result<UpdateLock> first = tryLock(store.lockFile);
    const bool waited = !first && lockBusy(first.error());
    if (waited) {
        status(flow, "Başka bir kurulum bekleniyor…");
        flow.log.record(kEventInstall, {{"outcome", "waits"}, {"reason", "lock_busy"}});
    }
    Result<UpdateLock> lock = waited ? waitForProgressingHolder(store, flow.timing.progress.stallLimit) : std::move(first);
    // A lock file that cannot be opened ends the road at once: waiting would
    // not help. Nor does it for a holder that has stopped getting anywhere.
    if (!lock) fatal(flow, labels.install, lock.error());
    // A copy that could not be opened is forgotten, under the lock as every
    // change of the marker, with its stamp: whatever this installation does,
    // it must not count as installed at the next start.
    if (!minimumToOpen) (void)forgetInstalledCopy(*lock, store);
    // Again, though the start may have done it: the lock may have been busy
    // then, or its holder may have died since. A few queries when all is well.
    recoverStore(*lock, store, flow.log);
    if (!waited) return std::move(*lock);
    const std::string installed = installedVersion(store);
    if (minimumToOpen && !installed.empty() && !isNewer(installed, *minimumToOpen)) {
        lock->unlock();
        if (auto opened = openInstalled(flow, installed); !opened) fatal(flow, labels.open, opened.error());
        finish(flow);
        return std::nullopt;
    }
    status(flow, statusAfterWait);
    return std::move(*lock);
}

void finishTrial(const FlowContext& flow, RunningProgram& app, std::string_view version, bool startUpdater);

// The download's progress on the splash and in the progress record, and while
// a failing line is waited for, a notice in place of `downloading`, which
// comes back with new bytes.
DownloadOptions downloadOptions(const FlowContext& flow, std::string_view downloading, std::int64_t size,
                                ProgressRecord& record) {
    // Shared by the two callbacks, which run one at a time on this thread.
    struct Line {
        std::int64_t done = 0;
        std::optional<std::int64_t> retriedAt;  // bytes when the notice went up
    };
    auto line = std::make_shared<Line>();
    DownloadOptions options([&flow, downloading, line, &record](std::int64_t done, std::int64_t total, double rate) {
        record.beat();
        if (line->retriedAt && done > *line->retriedAt) {
            line->retriedAt.reset();
            status(flow, downloading);
        }
        line->done = done;
        onDownloadProgress(flow.window, done, total, rate);
    });
    options.retrying = [&flow, line, &record](const Error&) {
        // Deciding to try again is progress too: the download gives up on its
        // own once its budget is spent.
        record.beat();
        if (line->retriedAt) return;  // shown already, and no byte since
        line->retriedAt = line->done;
        // A cut line and a server that answered with a failure both retry here.
        status(flow, "İndirme aksadı, yeniden deneniyor…");
    };
    options.expectedSize = size;
    options.timing = flow.timing.download;
    options.clock = &flow.clock;
    recordRetries(flow.log, options);
    return options;
}

// Downloads, verifies and installs the payload that `m` names, records it,
// lets the lock go and opens it. A copy it replaces as `replaced` says; one it
// keeps makes the new copy's opening a trial.
void installFrom(const FlowContext& flow, std::string_view platformTag, const manifest& m, const StageLabels& labels,
                 UpdateLock& lock, Replaced replaced = Replaced::discard) {
    splash& s = flow.window;
    s.version("v" + m.version);
    // Under the lock: the serial seen cannot move meanwhile.
    const PolicyFacts facts = readPolicyFacts(PolicyAsker::start, flow.store, installedVersion(flow.store),
                                              flow.clock.wallNow());
    if (auto why = unusableManifest(m, platformTag, facts, labels.versionRequired))
        fatal(flow, labels.manifest, unusableManifestError(*why, m, platformTag, facts));
    // Installed from: no older manifest counts again.
    (void)noteSerial(lock, flow.store, m);
    const std::string url = m.downloadURL(platformTag);
    const std::string digest = m.checksum(platformTag);

    ProgressRecord record(lock, flow.store, flow.timing.progress.interval);
    const std::string_view downloading = "İndiriliyor…";
    status(flow, downloading);
    std::int64_t fetched = 0;
    DownloadOptions options = downloadOptions(flow, downloading, m.archiveSize, record);
    options.fetched = &fetched;
    recordDownloadStart(flow.log, url, m.archiveSize);
    const RoutedSettings routed(flow.settings, url);
    auto archive = downloadVerified(routed.settings(), url, digest, options);
    recordDownloadEnd(flow.log, fetched, archive ? nullptr : &archive.error());
    if (!archive) fatal(flow, labels.download, archive.error());
    // From here on, on every way out; the installation removes it once unpacked.
    RemoveOnExit archiveCleanup(*archive);
    s.progress(-1);

    status(flow, "Kuruluyor…");
    if (auto installed = installPayload(lock, flow.store, archiveCleanup, m.version, digest, replaced,
                                        &record.archiverWatch());
        !installed)
        fatal(flow, labels.install, installed.error());
    if (auto marked = writeInstalledVersion(lock, flow.store, m.version); !marked)
        fatal(flow, labels.marker, marked.error());
    flow.log.record(kEventInstall, {{"version", m.version}, {"outcome", "done"}});
    const bool trial = onTrial(flow.store);
    lock.unlock();

    status(flow, "Başlatılıyor…");
    prepareHandoff(flow.store, m.version);
    auto opened = openApplication(flow, m.version);
    if (!opened) fatal(flow, labels.open, opened.error());
    // Installed from the current manifest: like a first installation, this
    // start leaves the updater alone, on trial too.
    if (trial) {
        finishTrial(flow, *opened, m.version, false);
        return;
    }
    finish(flow);
}

// The installed road from the opening on: opens the installed copy, starts
// the updater and waits for the ready marker; a copy on trial is watched
// while it comes up (finishTrial). A copy that cannot be started is
// forgotten, and the first-installation road installs afresh.
void installedRoad(const FlowContext& flow, const std::string& installed) {
    const bool trial = onTrial(flow.store);
    if (auto opened = openInstalled(flow, installed)) {
        if (trial) {
            finishTrial(flow, *opened, installed, true);
            return;
        }
        spawnBackgroundUpdate(flow.argument0);
        finish(flow);
        return;
    }
    // Forgotten by the installation road, under the lock (lockForInstallation).
    flow.log.record(kEventRoad, {{"road", "first_install"}, {"reason", "open_failed"}});
    flow.window.progress(-1);
    firstInstall(flow, platform, std::nullopt);
}

// The copy on trial ended with a failure before it reported ready: the
// previous copy goes back into place and the start goes on as the installed
// road with it (its own wait, its own exit status; it is not on trial).
// False, having changed nothing, when that cannot be done now (the lock stays
// taken, or something the copy started still runs from it): a later start
// rolls back then.
bool rollBackAndReopen(const FlowContext& flow) {
    std::chrono::steady_clock::time_point shown;
    {
        auto lock = waitForLock(flow.store.lockFile, flow.timing.trialLockWait);
        if (!lock) {
            flow.log.record(kEventRollBack, {{"outcome", "waits"}, {"reason", "lock_busy"}});
            return false;
        }
        if (treeInUse(flow.store.payloadDir)) {
            flow.log.record(kEventRollBack, {{"outcome", "waits"}, {"reason", "running_copy"}});
            return false;
        }
        status(flow, "Yeni sürüm açılamadı, önceki sürüme dönülüyor…");
        shown = flow.clock.now();
        const std::string from = installedVersion(flow.store);
        if (auto back = rollBack(*lock, flow.store); !back) {
            flow.log.record(kEventRollBack, {{"from", from}, {"outcome", "failed"}, LogField(back.error())});
            return false;
        }
        flow.log.record(kEventRollBack, {{"from", from}, {"to", installedVersion(flow.store)}, {"outcome", "done"}});
    }
    // The renames take moments: without this the notice would be replaced
    // before anyone could read it.
    flow.clock.sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(shown + flow.timing.rollBackNotice -
                                                                              flow.clock.now()));
    installedRoad(flow, installedVersion(flow.store));
    return true;
}

// The copy on trial reported ready: ends its trial. True once the previous
// copy is gone.
bool proveTrial(const FlowContext& flow) {
    auto lock = waitForLock(flow.store.lockFile, flow.timing.trialLockWait);
    return lock && endTrial(*lock, flow.store);
}

// finish() for a copy on trial that has just been opened as `version`: the
// wait also watches it. It reported ready: the previous copy goes. It ended
// with a failure first: roll-back. The wait ended while it may still run:
// nothing changes, and a later start judges it (trial.h). The updater, when
// `startUpdater`, starts once the trial has been judged, so that it never
// holds the update lock meanwhile.
void finishTrial(const FlowContext& flow, RunningProgram& app, std::string_view version, bool startUpdater) {
    // Recorded once it runs, so another start never takes it for one that
    // has ended; with the lock busy it goes unrecorded, and a later start
    // tries it again.
    if (auto lock = tryLock(flow.store.lockFile)) recordTrial(*lock, flow.store, version);
    flow.log.record(kEventTrial, {{"version", version}, {"outcome", "started"}});
    status(flow, "Hazırlanıyor…");
    const ReadyWait waited = waitForReady(flow, &app);
    if (waited == ReadyWait::applicationFailed) {
        flow.log.record(kEventTrial, {{"version", version}, {"outcome", "failed"}});
        if (rollBackAndReopen(flow)) return;
    }
    // A ready marker left in place records, for a later start, that the copy
    // reported ready when its trial could not be ended now.
    const bool proved = waited == ReadyWait::ready && proveTrial(flow);
    const bool keepMarker = waited == ReadyWait::ready && !proved;
    flow.log.record(kEventTrial, {{"version", version}, {"outcome", proved ? "proved" : "undecided"}});
    if (startUpdater) spawnBackgroundUpdate(flow.argument0);
    if (!keepMarker) (void)removeFile(flow.store.readyMarker);
    flow.window.close();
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
    if (const std::string installed = installedVersion(flow.store);
        !installed.empty() && !isNewer(installed, m.version)) {
        lock->unlock();
        if (auto opened = openInstalled(flow, installed); !opened) fatal(flow, kForcedUpdateLabels.open, opened.error());
        finish(flow);
        return;
    }
    // The updater may just have staged what the manifest demands (it held
    // the lock meanwhile): the same archive is not downloaded again. Swapped
    // in as a start swaps it, the copy it replaces kept for the trial, it
    // opens as the installed road opens a swapped copy.
    if (const auto staged = stagedRelease(flow.store);
        staged && !isNewer(staged->version, m.minVersion) &&
        swapPending(*lock, flow.store, flow.log, flow.settings, &m)) {
        lock->unlock();
        installedRoad(flow, installedVersion(flow.store));
        return;
    }
    installFrom(flow, platformTag, m, kForcedUpdateLabels, *lock, Replaced::keepAsPrevious);
}

}  // namespace

void status(const FlowContext& flow, std::string_view text) { flow.window.status(text); }

void finish(const FlowContext& flow) {
    status(flow, "Hazırlanıyor…");
    (void)waitForReady(flow, nullptr);
    // The marker may never have been created.
    (void)removeFile(flow.store.readyMarker);
    flow.window.close();
}

void fatal(const FlowContext& flow, std::string_view stage, const Error& error) {
    flow.log.record(kEventFatal, {{"stage", stage}, LogField(error)});
    splash& s = flow.window;
    s.errorState(std::string(stage) + ": " + error.message());
    s.waitShown(flow.timing.fatalPageWait);
    flow.clock.sleepFor(flow.timing.fatalDisplay);
    exitCode = 1;  // before the stop: the entry point reads it once the flow has returned
    s.close();
    throw FlowStopped{};
}

void firstInstall(const FlowContext& flow, std::string_view platformTag, const std::optional<std::string>& minimumToOpen) {
    const std::string_view checking = "Güncelleme denetleniyor…";
    status(flow, checking);
    auto lock = lockForInstallation(flow, minimumToOpen, kFirstInstallLabels, checking);
    if (!lock) return;
    if (flow.findProxies) flow.findProxies();
    auto fetched = fetchSignedManifest(flow.settings, flow.timing.manifestTimeout);
    // A kept list of proxies may be another network's: found afresh once.
    if (!fetched && flow.findProxiesAgain && flow.findProxiesAgain()) {
        recordManifest(flow.log, "fetched", nullptr, &fetched.error());
        fetched = fetchSignedManifest(flow.settings, flow.timing.manifestTimeout);
    }
    recordManifest(flow.log, "fetched", fetched ? &fetched->decoded : nullptr, fetched ? nullptr : &fetched.error());
    if (!fetched) fatal(flow, kFirstInstallLabels.fetch, fetched.error());
    // What this road found, for the starts that follow it before an updater
    // has run.
    if (const ProxyPlan* plan = flow.settings.proxies; plan != nullptr && !plan->kept) {
        if (auto kept = keepProxyRoute(*lock, flow.store, *plan, fetched->proxyIndex); !kept)
            flow.log.record(kEventProxy, {{"outcome", "not_kept"}, LogField(kept.error())});
    }
    installFrom(flow, platformTag, fetched->decoded, kFirstInstallLabels, *lock);
}

void runFlow(const FlowContext& flow) {
    // A staged release is judged by the publisher's latest word before it is
    // swapped in: one it has halted or withdrawn since must never be opened.
    // The installed road asks the service anyway, within the same budget; it
    // asks first then, and its answer serves the check that follows the swap.
    std::optional<StartAnswer> asked;
    if (pathExists(flow.store.pendingReady)) asked = fetchedWithin(flow, flow.timing.installedRoadFetchBudget);
    applyPendingUpdate(flow.store, flow.log, flow.settings, asked && *asked ? &**asked : nullptr);
    const std::string installed = installedVersion(flow.store);
    if (installed.empty()) {
        flow.log.record(kEventRoad, {{"road", "first_install"}});
        firstInstall(flow, platform);
        return;
    }
    if (auto forcing = forcedUpdateManifest(flow, installed, std::move(asked))) {
        flow.log.record(kEventRoad, {{"road", "forced"}, {"installed", installed}, {"version", forcing->version}});
        forcedUpdate(flow, platform, *forcing);
        return;
    }
    flow.log.record(kEventRoad, {{"road", "installed"}, {"installed", installed}});
    installedRoad(flow, installed);
}

void runFlowThread(const FlowContext& flow) noexcept {
    try {
        // Errors are values, but a library may still throw: what nothing on
        // the road expected ends it as a failure does, shown with its text,
        // once its clean-ups have run while unwinding to here.
        try {
            runFlow(flow);
        } catch (const FlowStopped&) {
            throw;
        } catch (const std::exception& e) {
            fatal(flow, kUnexpectedStage, Error(e.what()));
        } catch (...) {
            fatal(flow, kUnexpectedStage, Error(std::string(kUnknownException)));
        }
    } catch (const FlowStopped&) {
        // fatal() has shown the error and queued the stop; the clean-ups ran while unwinding.
    }
}

}  // namespace tarvo
