/*
 * Gathers what the data directory says into a StatusReport and renders it as Turkish text or as
 * JSON. readStatus fills the report: versions, trial and kept manifest directly, the last check
 * and error through readLog, half-done work through findInterruptions. statusText and statusJson
 * then work from the report alone, so both show the same findings. The code repairs and deletes
 * nothing; an interruption's text foretells what the next start will do and has to be kept in step
 * with recovery's own rules.
 */
#include "status_report.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>

#include "datadir.h"
#include "download.h"
#include "event_log.h"
#include "kept_manifest.h"
#include "line_records.h"
#include "payload.h"
#include "staged_release.h"
#include "update_reason.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tarvo {

namespace {

// An absent or unreadable file gives the same empty string as an empty one, so a caller that must
// tell them apart asks pathExists first.
std::string textOf(const std::string& path) {
    auto content = readFile(path);
    return content ? trimSpace(*content) : std::string();
}

std::string orNone(const std::string& version) { return version.empty() ? "yok" : version; }

// The last "check" event and the last event carrying an error, the older file
// first. A line that is not a JSON object (cut short by a full disk) is passed over.
void readLog(const Store& store, StatusReport& report) {
    // Each match overwrites the one before, so with the rotated log read first the newest event
    // wins. A log that cannot be read is passed over.
    for (const std::string& path : {store.eventLog + ".1", store.eventLog}) {
        auto text = readFile(path);
        if (!text) continue;
        forEachLine(*text, [&](std::string_view line) {
            // With exceptions switched off, a broken line comes back as a discarded value instead
            // of throwing and ending the whole report.
            auto event = nlohmann::ordered_json::parse(line, nullptr, false);
            if (event.is_discarded() || !event.is_object()) return;
            const auto name = event.find("event");
            const bool named = name != event.end() && name->is_string();
            // A copy, because the same event may also carry an error and is moved from below. A
            // check with an error thus becomes both lastCheck and lastError.
            if (named && *name == kEventCheck) report.lastCheck = event;
            // A retry's failure is not the download's: should it fail in the
            // end, its own line says so.
            if (named && *name == kEventRetry) return;
            const auto error = event.find("error");
            if (error != event.end() && error->is_string()) report.lastError = std::move(event);
        });
    }
}

// Recovery's table (recovery.h), in its order: the states found, each as what
// recovery will make of it.
void findInterruptions(const Store& store, StatusReport& report) {
    // `state` is the fixed name that only statusJson prints; `text` is the sentence for people and
    // goes into both outputs.
    auto add = [&](std::string state, std::string text) {
        report.interruptions.push_back({std::move(state), std::move(text)});
    };
    const bool app = pathExists(store.payloadDir);
    const bool old = pathExists(store.oldDir);
    const bool side = pathExists(store.sideDir);
    const auto sideStamp = stampedVersion(store.sideDir);
    const auto previousStamp = stampedVersion(store.previousDir);
    // Set only when app.new is the copy that will become app, so that the folder is not reported
    // further down as a leftover to delete as well.
    bool sideMovesIn = false;
    if (!app) {
        // The order of the tests is the order of preference: app.old, then a stamped app.previous,
        // then a stamped app.new. With app missing and both app.old and app.new there, app.old is
        // put back and app.new is reported as side_left, since sideMovesIn stays false.
        if (old) {
            add("app_old_without_app",
                "app yok, app.old var: bir değiştirme iki adımı arasında kesilmiş; sonraki başlangıç app.old "
                "klasörünü app olarak geri koyar");
        } else if (previousStamp) {
            add("previous_without_app", "app yok, app.previous (" + *previousStamp +
                                            ") var: bir değiştirme iki adımı arasında kesilmiş; sonraki başlangıç "
                                            "önceki kopyayı app olarak geri koyar");
        } else if (sideStamp) {
            sideMovesIn = true;
            add("side_without_app", "app yok, tamamlanmış app.new (" + *sideStamp +
                                        ") var: ilk kurulum son adımından önce kesilmiş; sonraki başlangıç onu "
                                        "app olarak yerine taşır");
        }
    }
    if (app && old)
        add("old_beside_app",
            "app.old, app'in yanında kalmış: bir değiştirme temizliğinden önce bitmiş; sonraki başlangıç siler");
    if (side && !sideMovesIn)
        add("side_left",
            "app.new kalmış: yarım kalmış bir açma ya da yerine taşınmamış bir kopya; sonraki başlangıç siler");

    // The folder and its ready file belong together, so either one alone marks a step cut short.
    // Both present with a stamped folder is an update waiting its turn: nothing is added here, and
    // readStatus asks stagedRelease about it.
    const bool pending = pathExists(store.pendingDir);
    const bool ready = pathExists(store.pendingReady);
    const std::string readyVersion = ready ? textOf(store.pendingReady) : std::string();
    if (pending && !ready)
        add("pending_without_ready",
            "app.pending var, app.pending.ready yok: güncellemenin hazırlanması kesilmiş; sonraki başlangıç siler");
    if (pending && ready && !stampedVersion(store.pendingDir)) {
        add("pending_unstamped", "app.pending damgasız, app.pending.ready (" + readyVersion +
                                     ") var: önceki bir başlatıcının hazırladığı güncelleme; sonraki başlangıç onu " +
                                     readyVersion + " olarak damgalar ve yerine taşır");
    }
    const std::string marker = installedVersion(store);
    const auto appStamp = stampedVersion(store.payloadDir);
    // One chain, so that one cause is reported once: a swap cut short after its move can also
    // leave a stamp that differs from the recorded version, and the first branch already explains
    // that. Without a ready file, an app stamped 1.5 beside a recorded 1.4 reaches the last
    // branch. An unstamped app with no recorded version adds nothing, as there is no version to
    // stamp it with.
    if (ready && !pending) {
        add("ready_without_pending", "app.pending.ready (" + readyVersion +
                                         ") var, app.pending yok: bir değiştirme güncellemeyi taşıdıktan sonra "
                                         "kesilmiş; sonraki başlangıç kurulu sürümü " +
                                         appStamp.value_or(readyVersion) + " yapar");
    } else if (app && !appStamp && !marker.empty()) {
        add("app_unstamped", "app damgasız, kurulu sürüm " + marker +
                                 ": önceki bir başlatıcının kopyası; sonraki başlangıç onu " + marker +
                                 " olarak damgalar");
    } else if (appStamp && *appStamp != marker) {
        add("stamp_not_marker", "app " + *appStamp + " sürümünü taşıyor, kurulu sürüm " + orNone(marker) +
                                    ": bir kurulum ya da değiştirme kaydından önce kesilmiş; sonraki başlangıç "
                                    "kurulu sürümü " + *appStamp + " yapar");
    }

    if (pathExists(store.previousDir) && !previousStamp)
        add("previous_unstamped", "app.previous damgasız: silinmesi kesilmiş; sonraki başlangıç siler");
    const bool trialRecord = pathExists(store.trialRecord);
    if (!onTrial(store)) {
        if (trialRecord)
            add("trial_record_without_trial",
                ".trial_version var ama deneme yok: bir geri dönüş ya da denemenin bitişi kesilmiş; sonraki "
                "başlangıç siler");
    } else {
        // The stamp names the copy itself, and the recorded version stands in when there is none.
        // readStatus makes the same choice, so report.trial and these lines name the same version.
        const std::string version = appStamp.value_or(marker);
        // One of four trial states is added, and each test builds on those before it. The record
        // counts only if it names this version: one that reads 1.4 does not show that a copy of
        // 1.5 was opened. The ready marker is asked before treeInUse, so a copy that reported
        // ready and still runs is not listed as merely running. What is left was opened, never
        // reported ready and no longer runs.
        if (!trialRecord || textOf(store.trialRecord) != version) {
            add("trial_not_opened", "denemedeki kopya (" + version +
                                        ") henüz açılmadı; sonraki başlangıç onu deneme için açar");
        } else if (pathExists(store.readyMarker)) {
            add("trial_ready", "denemedeki kopya (" + version +
                                   ") hazır bildirdi, deneme bitirilmemiş; sonraki başlangıç önceki kopyayı siler");
        } else if (treeInUse(store.payloadDir)) {
            add("trial_running", "denemedeki kopya (" + version +
                                     ") açıldı ve çalışıyor, henüz hazır bildirmedi; sonraki başlangıç bir şey "
                                     "değiştirmez");
        } else {
            add("trial_failed", "denemedeki kopya (" + version +
                                    ") açıldı, hazır bildirmedi ve çalışmıyor; sonraki başlangıç " +
                                    previousStamp.value_or("?") + " sürümüne geri döner");
        }
    }

    // Both present or both absent adds nothing; one without the other is what a broken download
    // leaves.
    const bool download = pathExists(store.keptDownload.path);
    const bool record = pathExists(store.keptDownload.recordPath);
    if (download && !record)
        add("download_without_record",
            "app.download var, kaydı yok: indirme yarıda kesilmiş; sonraki başlangıç siler");
    if (record && !download)
        add("record_without_download",
            "app.download.record var, indirmesi yok: indirme yarıda kesilmiş; sonraki başlangıç siler");

    // The sentence is conditional because such a file may belong to a writer still at work: being
    // listed does not prove that it is abandoned.
    auto abandoned = [&](const std::string& name) {
        add("abandoned_temporary", "yarım kalmış geçici dosya " + name +
                                       "; yazanı çalışmıyorsa sonraki başlangıç siler");
    };
    if (auto names = listDir(store.dataDir)) {
        // Sorted so that the report does not depend on the order in which the folder lists its
        // names. A folder that cannot be listed is skipped, here and below.
        std::ranges::sort(*names);
        for (const auto& name : *names)
            if (name.find(".tmp-") != std::string::npos) abandoned(name);
    }
    // Inside app/ only the stamp's own temporaries count. The application's files lie there too,
    // and with the looser test used on the data directory one with ".tmp-" in its name would be
    // announced for deletion.
    const std::string stampName = std::filesystem::path(payloadStamp(store.payloadDir)).filename().string();
    if (auto names = listDir(store.payloadDir)) {
        std::ranges::sort(*names);
        for (const auto& name : *names)
            if (name.starts_with(stampName + ".tmp-")) abandoned("app/" + name);
    }
    // The downloads of installations, in this process's temporary folder,
    // which is the launcher's when both run in the same session.
    const std::string tmp = tempDir();
    if (auto names = listDir(tmp)) {
        std::ranges::sort(*names);
        for (const auto& name : *names)
            if (isTempArchiveName(name)) abandoned((std::filesystem::path(tmp) / name).string());
    }
}

// The shape of a log event is not guaranteed: a missing key and a value that is no string both
// read as empty, so callers need no type check.
std::string member(const nlohmann::ordered_json& event, const char* key) {
    const auto found = event.find(key);
    return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The updater's outcomes in words; an outcome this tool does not know is shown as it is.
std::string outcomeText(const std::string& outcome) {
    if (outcome == "staged") return "güncelleme hazırlandı (staged)";
    if (outcome == "up_to_date") return "güncel (up_to_date)";
    if (outcome == "failed") return "başarısız (failed)";
    if (outcome == "skipped") return "atlandı (skipped)";
    if (outcome == "refused") return "manifest kullanılamadı (refused)";
    return outcome.empty() ? "bilinmiyor" : outcome;
}

// The update policy's reasons (update_reason.h), and the updater's own, in
// words, the code beside them for support; one this tool does not know is
// shown as it is.
std::string reasonText(const std::string& reason) {
    if (const auto known = reasonNamed(reason)) return std::string(reasonWords(*known).words) + " (" + reason + ")";
    if (reason == "lock_busy") return "başka bir kurulum ya da güncelleme sürüyordu (" + reason + ")";
    return reason;
}

}  // namespace

StatusReport readStatus(const Store& store, bool legacyFolder, const Settings& settings) {
    StatusReport report;
    report.dataDir = store.dataDir;
    report.legacyFolder = legacyFolder;
    report.installedVersion = installedVersion(store);
    if (const auto staged = stagedRelease(store)) report.pendingVersion = staged->version;
    if (onTrial(store)) {
        StatusReport::Trial trial;
        trial.version = stampedVersion(store.payloadDir).value_or(report.installedVersion);
        trial.previousVersion = stampedVersion(store.previousDir).value_or("");
        // The record has to name this very version, as in findInterruptions; its mere existence is
        // not enough.
        trial.opened = textOf(store.trialRecord) == trial.version;
        report.trial = std::move(trial);
    }
    // There are three answers: an error, a value holding nothing, and a manifest. The middle one
    // enters neither branch and leaves report.kept as it was constructed. After an error only the
    // message is taken over, so no version or serial of an unverified manifest reaches the report.
    auto kept = readKeptManifest(store, settings);
    if (!kept) {
        report.kept = StatusReport::Kept::unverified;
        report.keptError = kept.error().message();
    } else if (*kept) {
        report.kept = StatusReport::Kept::verified;
        report.keptVersion = (*kept)->version;
        report.keptSerial = (*kept)->serial;
        report.keptExpires = (*kept)->expires ? schema::formatUtcTime(*(*kept)->expires) : std::string();
        report.keptHalted = (*kept)->halted;
    }
    report.failedReleases = failedReleases(store);
    report.refusedArchives = refusedArchives(store);
    readLog(store, report);
    findInterruptions(store, report);
    return report;
}

std::string statusText(const StatusReport& r) {
    std::string out;
    auto line = [&](std::string_view key, const std::string& value) {
        out.append(key).append(": ").append(value).append("\n");
    };
    line("Veri klasörü",
         r.dataDir + (r.legacyFolder ? " (eski klasör; sonraki başlangıç TARVO klasörüne taşır)" : ""));
    line("Kurulu sürüm", orNone(r.installedVersion));
    line("Bekleyen güncelleme", r.pendingVersion.empty() ? "yok" : r.pendingVersion + " (sonraki başlangıçta kurulur)");
    if (r.trial)
        line("Deneme", r.trial->version + " denemede, önceki kopya " + r.trial->previousVersion + " saklanıyor (" +
                           (r.trial->opened ? "açıldı" : "henüz açılmadı") + ")");
    else
        line("Deneme", "yok");
    switch (r.kept) {
        case StatusReport::Kept::none: line("Saklanan manifest", "yok"); break;
        case StatusReport::Kept::verified: {
            std::string said = " (imzası doğrulandı";
            // Serial 0 and an empty expiry count as not given and are left out, while statusJson
            // writes the serial even when it is 0. Version 1.5 with serial 7 alone reads "1.5
            // (imzası doğrulandı, seri 7)".
            if (r.keptSerial > 0) said += ", seri " + std::to_string(r.keptSerial);
            if (!r.keptExpires.empty()) said += ", son geçerlilik " + r.keptExpires;
            if (r.keptHalted) said += ", yayıncı durdurdu";
            line("Saklanan manifest", r.keptVersion + said + ")");
            break;
        }
        case StatusReport::Kept::unverified: line("Saklanan manifest", "doğrulanamadı: " + r.keptError); break;
    }
    // Lists repeat their key once for each item. An empty one prints a single "yok", and the loop
    // after it has nothing to do.
    if (r.failedReleases.empty()) line("Başarısız sürüm", "yok");
    for (const auto& failed : r.failedReleases)
        line("Başarısız sürüm", failed.version + " (arşiv " + failed.checksum + ")");
    if (r.refusedArchives.empty()) line("Reddedilen arşiv", "yok");
    for (const auto& refused : r.refusedArchives)
        line("Reddedilen arşiv", rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(refused.at))) +
                                     " " + refused.url + " (arşiv " + refused.checksum + ")");
    if (r.lastCheck.is_null()) {
        line("Son denetim", "yok");
    } else {
        // Time and outcome have their place in the line even when the event lacks them; reason and
        // error add their part only when present.
        std::string check = member(r.lastCheck, "time") + ", sonuç: " + outcomeText(member(r.lastCheck, "outcome"));
        if (const std::string reason = member(r.lastCheck, "reason"); !reason.empty()) check += ", sebep: " + reasonText(reason);
        if (const std::string error = member(r.lastCheck, "error"); !error.empty()) check += ", hata: " + error;
        line("Son denetim", check);
    }
    if (r.lastError.is_null()) {
        line("Son hata", "yok");
    } else {
        line("Son hata", member(r.lastError, "time") + ", " + member(r.lastError, "process") + " " +
                             member(r.lastError, "event") + ": " + member(r.lastError, "error"));
        // Causes are optional and come straight from the log, so the list and its items are
        // type-checked and anything else is skipped. Each gets an indented line under the error it
        // explains.
        if (const auto causes = r.lastError.find("causes"); causes != r.lastError.end() && causes->is_array())
            for (const auto& cause : *causes)
                if (cause.is_string()) line("  neden", cause.get<std::string>());
    }
    if (r.interruptions.empty()) line("Yarım kalan işlem", "yok");
    for (const auto& interruption : r.interruptions) line("Yarım kalan işlem", interruption.text);
    return out;
}

std::string statusJson(const StatusReport& r) {
    // ordered_json keeps keys in the order of insertion, so the order of the assignments below is
    // the order of the output.
    nlohmann::ordered_json j;
    // The report marks a missing value by an empty string; as null it can be told from a real text
    // without knowing that.
    auto orNull = [](const std::string& text) {
        return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
    };
    j["data_dir"] = r.dataDir;
    j["legacy_folder"] = r.legacyFolder;
    j["installed_version"] = orNull(r.installedVersion);
    j["pending_update"] = r.pendingVersion.empty() ? nlohmann::ordered_json()
                                                   : nlohmann::ordered_json{{"version", r.pendingVersion}};
    j["trial"] = r.trial ? nlohmann::ordered_json{{"version", r.trial->version},
                                                  {"previous_version", r.trial->previousVersion},
                                                  {"opened", r.trial->opened}}
                         : nlohmann::ordered_json();
    // The keys depend on `state`: version, serial, expires and halted come only with "verified",
    // error only with "unverified". A reader has to look at `state` first.
    nlohmann::ordered_json kept;
    switch (r.kept) {
        case StatusReport::Kept::none: kept["state"] = "none"; break;
        case StatusReport::Kept::verified:
            kept["state"] = "verified";
            kept["version"] = r.keptVersion;
            kept["serial"] = r.keptSerial;
            kept["expires"] = r.keptExpires.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.keptExpires);
            kept["halted"] = r.keptHalted;
            break;
        case StatusReport::Kept::unverified:
            kept["state"] = "unverified";
            kept["error"] = r.keptError;
            break;
    }
    j["kept_manifest"] = std::move(kept);
    // Made an array before the loop, so that an empty list is written as [] and the key is not
    // missing. The two lists below do the same.
    j["failed_releases"] = nlohmann::ordered_json::array();
    for (const auto& failed : r.failedReleases)
        j["failed_releases"].push_back({{"checksum", failed.checksum}, {"version", failed.version}});
    j["refused_archives"] = nlohmann::ordered_json::array();
    for (const auto& refused : r.refusedArchives)
        j["refused_archives"].push_back(
            {{"time", rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(refused.at)))},
             {"checksum", refused.checksum},
             {"url", refused.url}});
    // The log event goes out whole, under its own keys, where statusText picks a few members; it
    // is null when the log held none.
    j["last_check"] = r.lastCheck;
    j["last_error"] = r.lastError;
    j["interrupted"] = nlohmann::ordered_json::array();
    for (const auto& interruption : r.interruptions)
        j["interrupted"].push_back({{"state", interruption.state}, {"text", interruption.text}});
    // Paths may hold bytes that are not UTF-8, on which dump throws by default; `replace` puts
    // U+FFFD in their place. The false before it leaves Turkish letters unescaped.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace tarvo
