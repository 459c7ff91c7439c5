#include "flow.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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

// The roads of a start. A road is a function that takes its value and returns
// the road that follows it; runFlow takes them in turn until one has ended
// the flow. Where each leads:
//
//   start            → installed | forced | first installation
//   installed        → trial | first installation (the copy cannot be started) | end
//   first install    → meanwhile | trial | end
//   forced           → meanwhile | installed (a staged copy swapped in) | trial | end
//   meanwhile        → end
//   trial            → roll-back (the copy failed before it was ready) | end
//   roll-back        → installed (the previous copy, back in place) | end
//
// A road that ends has queued the window's stop once (finish(), or the
// trial's close); a failure ends the flow from any road through fatal().

// The installed copy `version` is opened, and the updater started once it is
// (installedRoad).
struct InstalledRoad {
    std::string version;
};
// A fresh installation from the service's manifest (firstInstall). When
// another launcher or the updater holds the update lock, the road waits for
// it as long as the holder shows progress (a fatal stop once it has shown
// none for flow.timing.progress.stallLimit), and a copy of at least
// `minimumToOpen` installed meanwhile is opened instead: "" accepts any copy,
// nullopt none (the installed copy could not be opened: its marker is removed
// once the lock is held, and recovery remakes it from the stamp).
struct FirstInstallRoad {
    std::optional<std::string> minimumToOpen = std::string();
};
// The installed copy is older than the manifest's "min_version" and is not
// opened: `forcing` replaces it (forcedUpdate).
struct ForcedRoad {
    manifest forcing;
};
// While this start waited for the update lock, its holder installed a copy
// good enough to open: opened instead of installing again, and, having come
// from the current manifest, without the updater (openedMeanwhile). A failure
// to open it is a fatal stop labelled `openStage`.
struct MeanwhileRoad {
    std::string version;
    std::string_view openStage;
};
// A copy on trial has just been opened as `version` (trialRoad). The updater
// starts once the trial has been judged when `startUpdater`.
struct TrialRoad {
    RunningProgram app;
    std::string version;
    bool startUpdater = false;
};
// The copy on trial ended with a failure before it reported ready (rollBackRoad).
struct RollBackRoad {
    std::string version;
    bool startUpdater = false;
};
// The window's stop is queued: nothing follows.
struct Ended {};

using Road = std::variant<InstalledRoad, FirstInstallRoad, ForcedRoad, MeanwhileRoad, TrialRoad, RollBackRoad, Ended>;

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
        const UpdateDecision decision = decideUpdate(PolicyAsker::start, m, facts);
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
// shows progress (progress_record.h); then, if the holder installed a copy of
// at least `minimumToOpen` meanwhile ("" accepts any, nullopt none), lets the
// lock go and hands back the road that opens that copy instead.
std::variant<UpdateLock, MeanwhileRoad> lockForInstallation(const FlowContext& flow,
                                                            const std::optional<std::string>& minimumToOpen,
                                                            const StageLabels& labels,
                                                            std::string_view statusAfterWait) {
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
        return MeanwhileRoad{installed, labels.open};
    }
    status(flow, statusAfterWait);
    return std::move(*lock);
}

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
Road installFrom(const FlowContext& flow, const manifest& m, const StageLabels& labels, UpdateLock& lock,
                 Replaced replaced = Replaced::discard) {
    splash& s = flow.window;
    s.version("v" + m.version);
    // Under the lock: the serial seen cannot move meanwhile.
    const PolicyFacts facts = readPolicyFacts(PolicyAsker::start, flow.store, installedVersion(flow.store),
                                              flow.clock.wallNow());
    if (auto why = unusableManifest(m, facts, labels.versionRequired))
        fatal(flow, labels.manifest, unusableManifestError(*why, m, facts));
    // Installed from: no older manifest counts again.
    (void)noteSerial(lock, flow.store, m);
    const std::string url = m.downloadURL();
    const std::string digest = m.checksum();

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
    if (trial) return TrialRoad{std::move(*opened), m.version, false};
    finish(flow);
    return Ended{};
}

// The installed road from the opening on: opens the installed copy, starts
// the updater and waits for the ready marker; a copy on trial is watched
// while it comes up (the trial road). A copy that cannot be started is
// forgotten, and the first-installation road installs afresh.
Road installedRoad(const FlowContext& flow, const InstalledRoad& road) {
    const bool trial = onTrial(flow.store);
    if (auto opened = openInstalled(flow, road.version)) {
        if (trial) return TrialRoad{std::move(*opened), road.version, true};
        spawnBackgroundUpdate(flow.argument0);
        finish(flow);
        return Ended{};
    }
    // Forgotten by the installation road, under the lock (lockForInstallation).
    flow.log.record(kEventRoad, {{"road", "first_install"}, {"reason", "open_failed"}});
    flow.window.progress(-1);
    return FirstInstallRoad{std::nullopt};
}

// Opens the copy that the lock's holder installed while this start waited.
Road openedMeanwhile(const FlowContext& flow, const MeanwhileRoad& road) {
    if (auto opened = openInstalled(flow, road.version); !opened) fatal(flow, road.openStage, opened.error());
    finish(flow);
    return Ended{};
}

// Puts the previous copy back in place of the one on trial, and shows so long
// enough to be read. False, having changed nothing, when that cannot be done
// now (the lock stays taken, or something the copy started still runs from
// it): a later start rolls back then.
bool rollBackFromTrial(const FlowContext& flow) {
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
    return true;
}

// The copy on trial reported ready: ends its trial. True once the previous
// copy is gone.
bool proveTrial(const FlowContext& flow) {
    auto lock = waitForLock(flow.store.lockFile, flow.timing.trialLockWait);
    return lock && endTrial(*lock, flow.store);
}

// The end of a trial that is not rolled back: proved, or undecided, in which
// case a later start judges it (trial.h). A ready marker left in place
// (`keepMarker`) records, for that start, that the copy reported ready.
Road closeTrial(const FlowContext& flow, std::string_view version, bool startUpdater, bool proved, bool keepMarker) {
    flow.log.record(kEventTrial, {{"version", version}, {"outcome", proved ? "proved" : "undecided"}});
    if (startUpdater) spawnBackgroundUpdate(flow.argument0);
    if (!keepMarker) (void)removeFile(flow.store.readyMarker);
    flow.window.close();
    return Ended{};
}

// finish() for a copy on trial: the wait also watches it. It reported ready:
// the previous copy goes. It ended with a failure first: roll-back. The wait
// ended while it may still run: nothing changes. The updater, when asked for,
// starts once the trial has been judged, so that it never holds the update
// lock meanwhile.
Road trialRoad(const FlowContext& flow, TrialRoad& road) {
    // Recorded once it runs, so another start never takes it for one that
    // has ended; with the lock busy it goes unrecorded, and a later start
    // tries it again.
    if (auto lock = tryLock(flow.store.lockFile)) recordTrial(*lock, flow.store, road.version);
    flow.log.record(kEventTrial, {{"version", road.version}, {"outcome", "started"}});
    status(flow, "Hazırlanıyor…");
    const ReadyWait waited = waitForReady(flow, &road.app);
    if (waited == ReadyWait::applicationFailed) {
        flow.log.record(kEventTrial, {{"version", road.version}, {"outcome", "failed"}});
        return RollBackRoad{road.version, road.startUpdater};
    }
    // Ready, but the trial could not be ended now: the marker stays.
    const bool proved = waited == ReadyWait::ready && proveTrial(flow);
    return closeTrial(flow, road.version, road.startUpdater, proved, waited == ReadyWait::ready && !proved);
}

// The previous copy goes back into place and the start goes on as the
// installed road with it (its own wait, its own exit status; it is not on
// trial). When it cannot now, the trial ends undecided.
Road rollBackRoad(const FlowContext& flow, const RollBackRoad& road) {
    if (!rollBackFromTrial(flow)) return closeTrial(flow, road.version, road.startUpdater, false, false);
    return InstalledRoad{installedVersion(flow.store)};
}

// The forced road: the installed copy is older than the manifest's
// "min_version" and is not opened; the manifest's own payload replaces it.
Road forcedUpdate(const FlowContext& flow, const ForcedRoad& road) {
    const manifest& m = road.forcing;
    const std::string_view forcing = "Zorunlu güncelleme uygulanıyor…";
    status(flow, forcing);
    auto locked = lockForInstallation(flow, m.minVersion, kForcedUpdateLabels, forcing);
    if (auto* meanwhile = std::get_if<MeanwhileRoad>(&locked)) return std::move(*meanwhile);
    UpdateLock& lock = std::get<UpdateLock>(locked);
    // Whoever held the lock may have installed something newer meanwhile:
    // never go back below it.
    if (const std::string installed = installedVersion(flow.store);
        !installed.empty() && !isNewer(installed, m.version)) {
        lock.unlock();
        return MeanwhileRoad{installed, kForcedUpdateLabels.open};
    }
    // The updater may just have staged what the manifest demands (it held
    // the lock meanwhile): the same archive is not downloaded again. Swapped
    // in as a start swaps it, the copy it replaces kept for the trial, it
    // opens as the installed road opens a swapped copy.
    if (const auto staged = stagedRelease(flow.store);
        staged && !isNewer(staged->version, m.minVersion) &&
        swapPending(lock, flow.store, flow.log, flow.settings, &m)) {
        lock.unlock();
        return InstalledRoad{installedVersion(flow.store)};
    }
    return installFrom(flow, m, kForcedUpdateLabels, lock, Replaced::keepAsPrevious);
}

// The first-installation road: nothing usable is installed, and the
// service's manifest says what to install.
Road firstInstall(const FlowContext& flow, const FirstInstallRoad& road) {
    const std::string_view checking = "Güncelleme denetleniyor…";
    status(flow, checking);
    auto locked = lockForInstallation(flow, road.minimumToOpen, kFirstInstallLabels, checking);
    if (auto* meanwhile = std::get_if<MeanwhileRoad>(&locked)) return std::move(*meanwhile);
    UpdateLock& lock = std::get<UpdateLock>(locked);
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
        if (auto kept = keepProxyRoute(lock, flow.store, *plan, fetched->proxyIndex); !kept)
            flow.log.record(kEventProxy, {{"outcome", "not_kept"}, LogField(kept.error())});
    }
    return installFrom(flow, fetched->decoded, kFirstInstallLabels, lock);
}

// The start's first steps: the staged swap, then the road that what is
// installed calls for.
Road startRoad(const FlowContext& flow) {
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
        return FirstInstallRoad{};
    }
    if (auto forcing = forcedUpdateManifest(flow, installed, std::move(asked))) {
        flow.log.record(kEventRoad, {{"road", "forced"}, {"installed", installed}, {"version", forcing->version}});
        return ForcedRoad{std::move(*forcing)};
    }
    flow.log.record(kEventRoad, {{"road", "installed"}, {"installed", installed}});
    return InstalledRoad{installed};
}

template <class... Takes>
struct RoadTaker : Takes... {
    using Takes::operator()...;
};

// Takes one road: its function, given its value, returns the next road.
Road take(const FlowContext& flow, Road& road) {
    return std::visit(RoadTaker{
                          [&](InstalledRoad& r) -> Road { return installedRoad(flow, r); },
                          [&](FirstInstallRoad& r) -> Road { return firstInstall(flow, r); },
                          [&](ForcedRoad& r) -> Road { return forcedUpdate(flow, r); },
                          [&](MeanwhileRoad& r) -> Road { return openedMeanwhile(flow, r); },
                          [&](TrialRoad& r) -> Road { return trialRoad(flow, r); },
                          [&](RollBackRoad& r) -> Road { return rollBackRoad(flow, r); },
                          [](Ended&) -> Road { return Ended{}; },
                      },
                      road);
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

void runFlow(const FlowContext& flow) {
    // The roads' order, each handing on to the next, is the table above Road.
    for (Road road = startRoad(flow); !std::holds_alternative<Ended>(road);) road = take(flow, road);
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
