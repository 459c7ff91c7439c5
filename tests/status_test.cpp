// tarvo-status, the real binary, on real data directories: what it says of
// each state (recovery's table among them), that it changes nothing, and the
// support bundle it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "datadir.h"
#include "event_log.h"
#include "https_server.h"
#include "payload_fixture.h"
#include "test_support.h"
#include "update_reason.h"
#include "platform/process.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::exists;
using test::readText;
using test::writeText;

// Used for several records even within one file, so a test that lists two failed releases tells
// them apart by version alone.
constexpr const char* kChecksum = "3f0a6c2d9b1e4f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c";

// Drops the line ends. Blank lines are kept as empty strings, a last line without a line end still
// counts, and empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every file and folder under `root`, with the files' contents.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> all;
    // The directory iterator would throw on a missing root; an empty map lets "was not there" be
    // compared like any other state.
    if (!exists(root)) return all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string rel = std::filesystem::relative(entry.path(), root).string();
        // Folders get an entry of their own, so that an empty folder made or removed shows up as a
        // difference. Times and permissions are not recorded.
        all[rel] = entry.is_directory() ? "<folder>" : readText(entry.path().string());
    }
    return all;
}

std::chrono::system_clock::time_point when(std::int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// Builds data directories file by file inside the sandbox's home and runs the real binary on them.
// The helpers only write files; a state is whatever combination of folders, stamps and markers a
// test puts together.
class StatusTest : public test::SandboxTest {
public:  // the table's cases lay out their states through these
    using SandboxTest::home;
    std::string app() const { return data() + "/app"; }
    std::string at(const std::string& name) const { return data() + "/" + name; }
    // Writes the folder's tree and, when a stamp is given, the version file inside it. A null
    // stamp leaves the copy unstamped, which several cases need: an unstamped copy is treated as
    // unfinished, or as made by an earlier launcher.
    void payload(const std::string& name, const char* stamp) const {
        test::writeTree(at(name), test::payloadTree(name));
        if (stamp) writeText(payloadStamp(at(name)), stamp);
    }
    // Gives the app's stamp and the marker the same version, the settled state that reports no
    // interruption. Cases that need the two to disagree overwrite the marker afterwards.
    void installed(const char* version) const {
        payload("app", version);
        writeText(at(".installed_version"), version);
    }
    // Appends by reading the file and writing it back whole, so the order of calls is the order of
    // the events. The caller supplies the line ends; a missing file counts as empty.
    void log(const std::string& name, const std::string& lines) const {
        const std::string path = at(name);
        writeText(path, (exists(path) ? readText(path) : "") + lines);
    }

    struct Run {
        int status = -1;
        std::string output;
    };
    // The output goes under tmp() and not home(), because callers compare the contents of home()
    // before and after the run.
    Run status(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
        const std::string out = tmp() + "/status.out";
        // Removes the previous run's output, so that a run which writes nothing cannot be credited
        // with old text. A missing file is no error here.
        std::filesystem::remove(out);
        const auto end = test::runProgram(TARVO_STATUS, args, env, 30s, {.output = out});
        return {end.exitStatus, exists(out) ? readText(out) : ""};
    }
};

// The line expected when a case names no interruption. It shares the prefix that the loop below
// collects by, so it is compared like the others.
constexpr const char* kNoInterruption = "Yarım kalan işlem: yok";

// What the status says of each state, and that saying it changed nothing.
// `want` are whole lines of the output ("…" at the end: its beginning); its
// "Yarım kalan işlem" lines are all of them that the output may hold (none
// given: "yok").
TEST_F(StatusTest, EachStateIsReportedAndNothingChanges) {
    const std::string goodBody = R"({"version":"2.0.0","min_version":"1.0.0"})";
    std::string tampered = goodBody;
    // Turns the version into "3.0.0". The body stays valid JSON of the same length, so only the
    // signature check can tell it from the signed one.
    tampered[tampered.find("2.0.0")] = '3';
    const std::string checkTime = rfc3339(when(1797539996));
    struct Case {
        const char* name;
        // Lays out the state in an emptied home. Cases that take the test as a parameter use its
        // public helpers; some also capture local values by reference, which is fine as the table
        // is used only inside this function.
        std::function<void(StatusTest&)> leave;
        std::vector<std::string> want;
    } cases[] = {
        {"nothing installed", [](StatusTest&) {},
         {"Kurulu sürüm: yok", "Bekleyen güncelleme: yok", "Deneme: yok", "Saklanan manifest: yok",
          "Başarısız sürüm: yok", "Reddedilen arşiv: yok", "Son denetim: yok", "Son hata: yok"}},
        {"installed", [](StatusTest& t) { t.installed("1.0.0"); },
         {"Kurulu sürüm: 1.0.0", "Bekleyen güncelleme: yok", "Deneme: yok"}},
        {"the legacy folder, not moved",
         [](StatusTest& t) {
             // Only the old folder exists, so the tool has to read its marker there and give that
             // path as the data folder, without moving anything.
             writeText(t.home() + "/Library/Application Support/TARVO-PT/.installed_version", "1.0.0");
         },
         {"Veri klasörü: " + home() + "/Library/Application Support/TARVO-PT (eski klasör; sonraki başlangıç "
          "TARVO klasörüne taşır)",
          "Kurulu sürüm: 1.0.0"}},
        {"staged",
         [](StatusTest& t) {
             t.installed("1.0.0");
             t.payload("app.pending", "2.0.0");
             // An update counts as pending when the ready file names the same version as the stamp
             // of app.pending; the cases further down break one half of this at a time.
             writeText(t.at("app.pending.ready"), "2.0.0");
         },
         {"Kurulu sürüm: 1.0.0", "Bekleyen güncelleme: 2.0.0 (sonraki başlangıçta kurulur)"}},
        {"on trial, not opened yet",
         [](StatusTest& t) {
             t.installed("2.0.0");
             // A stamped app.previous beside app is what makes a trial. With no .trial_version the
             // copy on trial has not been opened yet.
             t.payload("app.previous", "1.0.0");
         },
         {"Deneme: 2.0.0 denemede, önceki kopya 1.0.0 saklanıyor (henüz açılmadı)",
          "Yarım kalan işlem: denemedeki kopya (2.0.0) henüz açılmadı; sonraki başlangıç onu deneme için açar"}},
        {"on trial, opened and ready, not ended",
         [](StatusTest& t) {
             t.installed("2.0.0");
             t.payload("app.previous", "1.0.0");
             writeText(t.at(".trial_version"), "2.0.0");
             // The file's presence is the signal, so it is left empty. Together with
             // .trial_version it means that the copy was opened and reported ready, and that only
             // the clean-up is outstanding.
             writeText(t.at(".ui_ready"), "");
         },
         {"Deneme: 2.0.0 denemede, önceki kopya 1.0.0 saklanıyor (açıldı)",
          "Yarım kalan işlem: denemedeki kopya (2.0.0) hazır bildirdi, deneme bitirilmemiş; sonraki başlangıç "
          "önceki kopyayı siler"}},
        {"on trial, opened, never ready, nothing runs",
         [](StatusTest& t) {
             t.installed("2.0.0");
             t.payload("app.previous", "1.0.0");
             // The same state as in the case before but without .ui_ready. Nothing runs from app
             // either, so the next start goes back to 1.0.0 instead of keeping the new copy.
             writeText(t.at(".trial_version"), "2.0.0");
         },
         {"Yarım kalan işlem: denemedeki kopya (2.0.0) açıldı, hazır bildirmedi ve çalışmıyor; sonraki başlangıç "
          "1.0.0 sürümüne geri döner"}},
        {"kept manifest that verifies",
         [&](StatusTest& t) { writeText(t.at(".kept_manifest"), test::sign(goodBody) + "\n" + goodBody); },
         {"Saklanan manifest: 2.0.0 (imzası doğrulandı)"}},
        {"kept manifest with what the publisher said of it",
         [&](StatusTest& t) {
             const std::string body =
                 R"({"version":"2.0.0","serial":12,"expires":"2027-03-01T00:00:00Z","halted":true})";
             // The kept file holds the signature on its first line and the body after it. The
             // signature is made over the body alone, without the line end between them.
             writeText(t.at(".kept_manifest"), test::sign(body) + "\n" + body);
         },
         {"Saklanan manifest: 2.0.0 (imzası doğrulandı, seri 12, son geçerlilik 2027-03-01T00:00:00Z, yayıncı "
          "durdurdu)"}},
        {"kept manifest tampered with (reported, left in place)",
         [&](StatusTest& t) { writeText(t.at(".kept_manifest"), test::sign(goodBody) + "\n" + tampered); },
         {"Saklanan manifest: doğrulanamadı: …"}},
        {"failed releases and refused archives",
         [](StatusTest& t) {
             t.installed("1.0.0");
             // One record to a line, checksum first and version second. Both lines must be
             // reported although the checksum is the same.
             writeText(t.at(".failed_releases"), std::string(kChecksum) + " 2.0.0\n" + kChecksum + " 2.0.1\n");
             // The record holds its time in seconds since the epoch; the report shows it as a
             // formatted time, hence checkTime in the expected line.
             writeText(t.at(".refused_archives"),
                       std::string("1797539996 ") + kChecksum + " https://updates.example/tarvo-2.1.0.zip\n");
         },
         {"Başarısız sürüm: 2.0.0 (arşiv " + std::string(kChecksum) + ")",
          "Başarısız sürüm: 2.0.1 (arşiv " + std::string(kChecksum) + ")",
          "Reddedilen arşiv: " + checkTime + " https://updates.example/tarvo-2.1.0.zip (arşiv " + kChecksum + ")"}},
        {"the last check, in the current file",
         [](StatusTest& t) {
             // A check in the older file, which must not be reported while the current file holds
             // one of its own.
             t.log("events.jsonl.1", eventLine(when(1797530000), LogProcess::updater, kEventCheck,
                                               {{"outcome", "staged"}}));
             // The line that is not JSON has to be skipped without hiding what follows, and the
             // open event at the end must not be taken for a check. The earlier failed check
             // carries no error text, and no last error is expected.
             t.log("events.jsonl", eventLine(when(1797539000), LogProcess::updater, kEventCheck,
                                             {{"outcome", "failed"}, {"reason", "no_manifest"}}) +
                                       "not json\n" +
                                       eventLine(when(1797539996), LogProcess::updater, kEventCheck,
                                                 {{"outcome", "up_to_date"}}) +
                                       eventLine(when(1797539997), LogProcess::start, kEventOpen,
                                                 {{"version", "1.0.0"}, {"outcome", "done"}}));
         },
         {"Son denetim: " + checkTime + ", sonuç: güncel (up_to_date)", "Son hata: yok"}},
        {"the last check, only in the file before",
         [](StatusTest& t) {
             t.log("events.jsonl.1", eventLine(when(1797539996), LogProcess::updater, kEventCheck,
                                               {{"outcome", "skipped"}, {"reason", "lock_busy"}}));
             // The current file has an event but no check, so the search has to go on into the
             // file before it.
             t.log("events.jsonl", eventLine(when(1797539997), LogProcess::start, kEventOpen, {}));
         },
         {"Son denetim: " + checkTime + ", sonuç: atlandı (skipped), sebep: başka bir kurulum ya da güncelleme sürüyordu (lock_busy)"}},
        {"the last error with its causes",
         [](StatusTest& t) {
             const Error older("eski hata");
             // Each wrap puts its prefix before the message of the error inside: "sıfırlandı"
             // becomes "bağlantı: sıfırlandı" and then "indirme: bağlantı: sıfırlandı". The report
             // gives the outermost message first and then one cause line for each error inside it.
             const Error newest = Error::wrap("indirme: ", Error::wrap("bağlantı: ", Error("sıfırlandı")));
             // The download and the check carry the same error; the later of the two, at
             // 1797539997, is the one reported. The retry one second later has an older error and
             // must not replace it.
             t.log("events.jsonl", eventLine(when(1797530000), LogProcess::start, kEventFatal, {LogField(older)}) +
                                       eventLine(when(1797539996), LogProcess::updater, kEventDownload,
                                                 {{"outcome", "failed"}, LogField(newest)}) +
                                       eventLine(when(1797539997), LogProcess::updater, kEventCheck,
                                                 {{"outcome", "failed"}, LogField(newest)}) +
                                       // A retry's failure after it is no later error.
                                       eventLine(when(1797539998), LogProcess::updater, kEventRetry,
                                                 {LogField(older)}));
         },
         {"Son denetim: " + rfc3339(when(1797539997)) +
              ", sonuç: başarısız (failed), hata: indirme: bağlantı: sıfırlandı",
          "Son hata: " + rfc3339(when(1797539997)) + ", updater check: indirme: bağlantı: sıfırlandı",
          "  neden: bağlantı: sıfırlandı", "  neden: sıfırlandı"}},
        // Recovery's table, row by row.
        {"no app, app.old",
         [](StatusTest& t) {
             t.payload("app.old", "1.0.0");
             // A complete staged update is present as well, and it must not add an interruption
             // line: app.old is put back first, and only that step is reported.
             t.payload("app.pending", "2.0.0");
             writeText(t.at("app.pending.ready"), "2.0.0");
             writeText(t.at(".installed_version"), "1.0.0");
         },
         {"Yarım kalan işlem: app yok, app.old var: bir değiştirme iki adımı arasında kesilmiş; sonraki "
          "başlangıç app.old klasörünü app olarak geri koyar"}},
        {"no app, no app.old, stamped app.previous",
         [](StatusTest& t) {
             // Without app beside it, a stamped app.previous is no trial but what is left of a
             // swap cut between its steps.
             t.payload("app.previous", "1.0.0");
             writeText(t.at(".installed_version"), "1.0.0");
         },
         {"Yarım kalan işlem: app yok, app.previous (1.0.0) var: bir değiştirme iki adımı arasında kesilmiş; "
          "sonraki başlangıç önceki kopyayı app olarak geri koyar"}},
        {"no app, stamped app.new",
         [](StatusTest& t) { t.payload("app.new", "1.0.0"); },
         {"Yarım kalan işlem: app yok, tamamlanmış app.new (1.0.0) var: ilk kurulum son adımından önce "
          "kesilmiş; sonraki başlangıç onu app olarak yerine taşır"}},
        {"app.old beside app",
         [](StatusTest& t) {
             t.installed("2.0.0");
             // Beside an existing app the same folder means the opposite of the earlier case: the
             // swap got through and app.old is only waiting to be deleted.
             t.payload("app.old", "1.0.0");
         },
         {"Yarım kalan işlem: app.old, app'in yanında kalmış: bir değiştirme temizliğinden önce bitmiş; "
          "sonraki başlangıç siler"}},
        {"app.new left over",
         [](StatusTest& t) {
             t.installed("1.0.0");
             // With app in place a leftover app.new is deleted; without app, and with a stamp, it
             // was moved into place in the case further up.
             t.payload("app.new", nullptr);
         },
         {"Yarım kalan işlem: app.new kalmış: yarım kalmış bir açma ya da yerine taşınmamış bir kopya; sonraki "
          "başlangıç siler"}},
        {"app.pending without app.pending.ready",
         [](StatusTest& t) {
             t.installed("1.0.0");
             t.payload("app.pending", nullptr);
         },
         {"Bekleyen güncelleme: yok",
          "Yarım kalan işlem: app.pending var, app.pending.ready yok: güncellemenin hazırlanması kesilmiş; "
          "sonraki başlangıç siler"}},
        // What is staged is what the start would swap in (staged_release.h).
        {"app.pending stamped with another version than its ready file",
         [](StatusTest& t) {
             t.installed("1.0.0");
             // The stamp says 3.0.0 and the ready file 2.0.0, so neither is offered as pending. No
             // interruption is named either, so the loop expects "yok" there.
             t.payload("app.pending", "3.0.0");
             writeText(t.at("app.pending.ready"), "2.0.0");
         },
         {"Bekleyen güncelleme: yok"}},
        {"app.pending of an earlier launcher, unstamped",
         [](StatusTest& t) {
             t.installed("1.0.0");
             // Has a ready file but no stamp. It is not listed as pending, yet it is not rubbish
             // either: the next start stamps it with the ready file's version and swaps it in.
             t.payload("app.pending", nullptr);
             writeText(t.at("app.pending.ready"), "2.0.0");
         },
         {"Bekleyen güncelleme: yok",
          "Yarım kalan işlem: app.pending damgasız, app.pending.ready (2.0.0) var: önceki bir başlatıcının "
          "hazırladığı güncelleme; sonraki başlangıç onu 2.0.0 olarak damgalar ve yerine taşır"}},
        {"app.pending.ready without app.pending",
         [](StatusTest& t) {
             t.installed("2.0.0");
             // Puts the marker back to 1.0.0 after installed() wrote 2.0.0. The marker now differs
             // from the app's stamp too, but the leftover ready file explains both, so a single
             // line is expected.
             writeText(t.at(".installed_version"), "1.0.0");
             writeText(t.at("app.pending.ready"), "2.0.0");
         },
         {"Yarım kalan işlem: app.pending.ready (2.0.0) var, app.pending yok: bir değiştirme güncellemeyi "
          "taşıdıktan sonra kesilmiş; sonraki başlangıç kurulu sürümü 2.0.0 yapar"}},
        {"app without a stamp, a marker",
         [](StatusTest& t) {
             // No stamp to compare with the marker, so the marker's version is taken over as the
             // stamp; with a stamp present, as in the next case, it is the marker that gets
             // corrected.
             t.payload("app", nullptr);
             writeText(t.at(".installed_version"), "1.0.0");
         },
         {"Yarım kalan işlem: app damgasız, kurulu sürüm 1.0.0: önceki bir başlatıcının kopyası; sonraki "
          "başlangıç onu 1.0.0 olarak damgalar"}},
        {"stamp of app differs from the marker",
         [](StatusTest& t) {
             t.installed("2.0.0");
             // Overwrites the marker that installed() wrote. The installed version is reported
             // from the marker, 1.0.0, while the interruption line tells that the app itself
             // carries 2.0.0.
             writeText(t.at(".installed_version"), "1.0.0");
         },
         {"Kurulu sürüm: 1.0.0",
          "Yarım kalan işlem: app 2.0.0 sürümünü taşıyor, kurulu sürüm 1.0.0: bir kurulum ya da değiştirme "
          "kaydından önce kesilmiş; sonraki başlangıç kurulu sürümü 2.0.0 yapar"}},
        {"stamped app, no marker",
         [](StatusTest& t) { t.payload("app", "1.0.0"); },
         {"Yarım kalan işlem: app 1.0.0 sürümünü taşıyor, kurulu sürüm yok: bir kurulum ya da değiştirme "
          "kaydından önce kesilmiş; sonraki başlangıç kurulu sürümü 1.0.0 yapar"}},
        {"app.previous without its stamp",
         [](StatusTest& t) {
             t.installed("2.0.0");
             // Without its stamp the older copy does not count as something to go back to, so no
             // trial is reported and the folder is only due for deletion.
             t.payload("app.previous", nullptr);
         },
         {"Deneme: yok",
          "Yarım kalan işlem: app.previous damgasız: silinmesi kesilmiş; sonraki başlangıç siler"}},
        {".trial_version without a trial",
         [](StatusTest& t) {
             t.installed("2.0.0");
             // The marker names the app's own version, as in a real trial, but with no
             // app.previous there is no trial it could belong to.
             writeText(t.at(".trial_version"), "2.0.0");
         },
         {"Yarım kalan işlem: .trial_version var ama deneme yok: bir geri dönüş ya da denemenin bitişi "
          "kesilmiş; sonraki başlangıç siler"}},
        {"app.download without its record",
         [](StatusTest& t) {
             t.installed("1.0.0");
             // The download and its record count only as a pair; this case and the next leave out
             // one of them in turn.
             writeText(t.at("app.download"), "PK");
         },
         {"Yarım kalan işlem: app.download var, kaydı yok: indirme yarıda kesilmiş; sonraki başlangıç siler"}},
        {"the record without app.download",
         [](StatusTest& t) {
             t.installed("1.0.0");
             writeText(t.at("app.download.record"), "{}");
         },
         {"Yarım kalan işlem: app.download.record var, indirmesi yok: indirme yarıda kesilmiş; sonraki başlangıç "
          "siler"}},
        {"temporary files of a killed writer",
         [](StatusTest& t) {
             t.installed("1.0.0");
             writeText(t.at(".installed_version.tmp-123"), "2.0.0");
             // The second file lies inside app, beside the stamp: leftovers are searched for there
             // as well as in the data folder, and are named relative to the data folder.
             writeText(payloadStamp(t.app()) + ".tmp-7", "2.0.0");
         },
         {"Yarım kalan işlem: yarım kalmış geçici dosya .installed_version.tmp-123; yazanı çalışmıyorsa sonraki "
          "başlangıç siler",
          "Yarım kalan işlem: yarım kalmış geçici dosya app/.payload_version.tmp-7; yazanı çalışmıyorsa sonraki "
          "başlangıç siler"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one sandbox. Removing Library clears the current data folder and the old
        // one, so nothing of the previous case is left.
        std::filesystem::remove_all(home() + "/Library");
        c.leave(*this);
        // Taken after the state is laid out and over the whole home, so a file written outside the
        // data folder would be noticed too.
        const auto before = snapshot(home());
        const Run run = status({});
        EXPECT_EQ(run.status, 0) << run.output;
        const auto lines = linesOf(run.output);
        std::vector<std::string> interruptions, wantInterruptions;
        for (const auto& line : lines)
            if (line.starts_with("Yarım kalan işlem: ")) interruptions.push_back(line);
        for (const auto& want : c.want) {
            if (want.starts_with("Yarım kalan işlem: ")) wantInterruptions.push_back(want);
            const bool prefix = want.ends_with("…");
            // The mark takes up more than one byte in UTF-8, so its own length is cut off rather
            // than a single character.
            const std::string text = prefix ? want.substr(0, want.size() - std::string("…").size()) : want;
            const bool found = std::ranges::any_of(lines, [&](const std::string& line) {
                // A prefix must be followed by more text: for "doğrulanamadı: …" a line that ends
                // without giving a cause does not pass.
                return prefix ? line.starts_with(text) && line.size() > text.size() : line == text;
            });
            EXPECT_TRUE(found) << "missing: " << want << "\nin:\n" << run.output;
        }
        if (wantInterruptions.empty()) wantInterruptions.push_back(kNoInterruption);
        // Compares complete lists in order, so an interruption that the case does not name fails
        // it just as a missing one does.
        EXPECT_EQ(interruptions, wantInterruptions) << run.output;
        EXPECT_EQ(snapshot(home()), before) << "the status changed the data directory";
    }
}

// Recovery's row that changes nothing: a copy on trial that is still running
// (its program file lies inside app) may yet report ready.
TEST_F(StatusTest, ACopyOnTrialThatRunsIsLeftAlone) {
    installed("2.0.0");
    payload("app.previous", "1.0.0");
    writeText(at(".trial_version"), "2.0.0");
    const std::string program = app() + "/sleeper";
    // Copying keeps the execute permission. The program has to lie inside app, because a running
    // copy is recognised by where its program file is.
    std::filesystem::copy_file("/bin/sleep", program);
    // Asks for 30 seconds of sleep but allows 3, so the limit ends it and its result is of no
    // interest. The status has to be taken within those 3 seconds.
    std::thread running([&] { (void)test::runProgram(program, {"30"}, {}, 3s); });
    // Waits at most 200 * 10 ms = 2 seconds for the program to show up as running. Without the
    // wait the status could be taken before it has started and would report a copy that does not
    // run.
    for (int i = 0; i < 200 && !treeInUse(app()); ++i) std::this_thread::sleep_for(10ms);
    const Run run = status({});
    // Joined before the checks; destroying a thread that can still be joined would end the whole
    // test program.
    running.join();
    EXPECT_NE(run.output.find("Yarım kalan işlem: denemedeki kopya (2.0.0) açıldı ve çalışıyor, henüz hazır "
                              "bildirmedi; sonraki başlangıç bir şey değiştirmez\n"),
              std::string::npos)
        << run.output;
}

// The same for machines: one JSON object with stable keys.
TEST_F(StatusTest, JsonCarriesTheSameFacts) {
    installed("1.0.0");
    payload("app.pending", "2.0.0");
    writeText(at("app.pending.ready"), "2.0.0");
    // An empty signature line over a body that is valid JSON: the file has the right shape, and it
    // is the verification that fails.
    writeText(at(".kept_manifest"), "\n{}");
    // A file in app.new, with no stamp, beside an installed app. It is the one interruption
    // expected in this state.
    writeText(at("app.new/x"), "half");
    writeText(at(".failed_releases"), std::string(kChecksum) + " 1.5.0\n");
    const Error error = Error::wrap("indirme: ", Error("sıfırlandı"));
    log("events.jsonl", eventLine(when(1797539996), LogProcess::updater, kEventCheck,
                                  {{"outcome", "failed"}, {"reason", "download"}, LogField(error)}));

    const Run run = status({"--json"});
    // Stops here on failure, since parsing an error message as JSON would throw and hide the
    // message.
    ASSERT_EQ(run.status, 0) << run.output;
    const auto j = nlohmann::json::parse(run.output);
    EXPECT_EQ(j["data_dir"], data());
    EXPECT_EQ(j["legacy_folder"], false);
    EXPECT_EQ(j["installed_version"], "1.0.0");
    EXPECT_EQ(j["pending_update"]["version"], "2.0.0");
    // No trial is given as null, while an empty list, as for the refused archives below, is given
    // as an array; a reader can count on the keys being there.
    EXPECT_TRUE(j["trial"].is_null());
    EXPECT_EQ(j["kept_manifest"]["state"], "unverified");
    EXPECT_TRUE(j["kept_manifest"]["error"].is_string());
    // Compared as parsed JSON, so the order of the keys does not matter.
    EXPECT_EQ(j["failed_releases"], nlohmann::json::parse(R"([{"checksum":")" + std::string(kChecksum) +
                                                          R"(","version":"1.5.0"}])"));
    EXPECT_EQ(j["refused_archives"], nlohmann::json::array());
    EXPECT_EQ(j["last_check"]["outcome"], "failed");
    EXPECT_EQ(j["last_check"]["time"], rfc3339(when(1797539996)));
    EXPECT_EQ(j["last_error"]["error"], "indirme: sıfırlandı");
    // The causes leave out the full message, which "error" already holds: one wrap gives one
    // cause.
    EXPECT_EQ(j["last_error"]["causes"], nlohmann::json::array({"sıfırlandı"}));
    // The next lines index the first entry, so the test must not go on with an empty list.
    ASSERT_EQ(j["interrupted"].size(), 1u);
    EXPECT_EQ(j["interrupted"][0]["state"], "side_left");
    EXPECT_TRUE(j["interrupted"][0]["text"].is_string());
}

// The support bundle: the log, the markers and records, the status itself;
// nothing from the application's folders, and the home folder as "~".
TEST_F(StatusTest, TheBundleHoldsTheRecordsWithTheHomeFolderHidden) {
    installed("1.0.0");
    payload("app.pending", "2.0.0");
    writeText(at("app.pending.ready"), "2.0.0");
    payload("app.previous", "0.9.0");
    writeText(at(".trial_version"), "1.0.0");
    // Lies inside app and therefore must not turn up in the bundle; the exact list of names below
    // would show it.
    writeText(at("app/secret.txt"), "not for support");
    writeText(at(".kept_manifest"), "sig\n{}");
    writeText(at(".failed_releases"), std::string(kChecksum) + " 0.8.0\n");
    writeText(at(".refused_archives"), std::string("1797539996 ") + kChecksum + " https://u.example/a.zip\n");
    // The archive stays out of the bundle while its record goes in.
    writeText(at("app.download"), "PK");
    writeText(at("app.download.record"), "{\"url\":\"https://u.example/a.zip\"}");
    const std::string homePath = home() + "/Library/Application Support/TARVO/app/tarvo.app/AppRun";
    log("events.jsonl.1", eventLine(when(1797530000), LogProcess::start, kEventRoad, {{"road", "installed"}}));
    // The error text carries a path under the home folder, which the bundle must shorten inside an
    // event and not only in the status text.
    log("events.jsonl", eventLine(when(1797539996), LogProcess::start, kEventOpen,
                                  {{"outcome", "failed"}, LogField(Error("başlatılamadı: " + homePath))}));
    const auto before = snapshot(home());

    // The space in the name checks that the path is handed on as one argument.
    const std::string bundle = tmp() + "/destek paketi.tar.gz";
    const Run run = status({"--bundle", bundle});
    ASSERT_EQ(run.status, 0) << run.output;
    // Making a bundle reads the data folder but adds nothing to it, not even a log entry of its
    // own.
    EXPECT_EQ(snapshot(home()), before);

    const std::string listing = tmp() + "/listing";
    ASSERT_EQ(test::runProgram("/usr/bin/bsdtar", {"-tzf", bundle}, {}, 30s, {.output = listing}).exitStatus, 0);
    std::vector<std::string> names = linesOf(readText(listing));
    // The order inside the archive is of no importance. After sorting, the names that begin with a
    // dot come before those that begin with a letter, as in the list below.
    std::ranges::sort(names);
    const std::vector<std::string> want = {
        "tarvo-status/",
        "tarvo-status/.failed_releases",
        "tarvo-status/.installed_version",
        "tarvo-status/.kept_manifest",
        "tarvo-status/.refused_archives",
        "tarvo-status/.trial_version",
        "tarvo-status/app.download.record",
        "tarvo-status/app.pending.ready",
        "tarvo-status/events.jsonl",
        "tarvo-status/events.jsonl.1",
        "tarvo-status/status.txt",
    };
    // An exact comparison, so it also proves what is absent: the folders app, app.pending and
    // app.previous, and the download.
    EXPECT_EQ(names, want);

    const std::string unpacked = tmp() + "/unpacked";
    // bsdtar changes into the folder given with -C and does not create it.
    std::filesystem::create_directories(unpacked);
    ASSERT_EQ(test::runProgram("/usr/bin/bsdtar", {"-xzf", bundle, "-C", unpacked}, {}, 30s).exitStatus, 0);
    const std::string log = readText(unpacked + "/tarvo-status/events.jsonl");
    // Only the home part of the path becomes "~"; the rest stays, so that support can still see
    // which file was meant.
    EXPECT_NE(log.find("başlatılamadı: ~/Library/Application Support/TARVO/app/tarvo.app/AppRun"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(home()), std::string::npos);
    const std::string text = readText(unpacked + "/tarvo-status/status.txt");
    EXPECT_NE(text.find("Veri klasörü: ~/Library/Application Support/TARVO\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Bekleyen güncelleme: 2.0.0"), std::string::npos) << text;
    EXPECT_EQ(text.find(home()), std::string::npos) << text;
    // A record without a path in it arrives unchanged.
    EXPECT_EQ(readText(unpacked + "/tarvo-status/.installed_version"), "1.0.0");
}

// The exit status separates two kinds of failure: 2 with the usage text for a command line that is
// not understood, 1 with a reason when the bundle cannot be written.
TEST_F(StatusTest, ABadCommandLineOrAnUnwritableBundleFailsWithAMessage) {
    installed("1.0.0");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {"an unknown switch", {"--all"}, 2, "kullanım: tarvo-status"},
        {"an argument", {"app"}, 2, "kullanım: tarvo-status"},
        {"--bundle without a file", {"--bundle"}, 2, "kullanım: tarvo-status"},
        {"a bundle in a missing folder", {"--bundle", tmp() + "/yok/destek.tar.gz"}, 1,
         "tarvo-status: destek paketi yazılamadı: "},
        {"a bundle where a folder stands", {"--bundle", tmp()}, 1, "tarvo-status: destek paketi yazılamadı: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = status(c.args);
        EXPECT_EQ(run.status, c.status);
        // Compares the beginning only, because the reason that follows comes from the failed
        // operation.
        EXPECT_TRUE(run.output.starts_with(c.says)) << run.output;
    }
}

// Under the users' own locale the output is the same, byte for byte.
TEST_F(StatusTest, TheTurkishLocaleChangesNothing) {
    installed("1.0.0");
    writeText(at(".refused_archives"), std::string("1797539996 ") + kChecksum + " https://u.example/I.zip\n");
    // A number with seven digits, which formatting by locale could print with group separators, as
    // 1.234.567.
    log("events.jsonl", eventLine(when(1797539996), LogProcess::updater, kEventCheck,
                                  {{"outcome", "up_to_date"}, {"size", std::int64_t{1234567}}}));
    const Run plain = status({}, {"LC_ALL=C", "LANG=C"});
    const Run turkish = status({}, {"LC_ALL=tr_TR.UTF-8", "LANG=tr_TR.UTF-8"});
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(turkish.status, 0);
    EXPECT_EQ(turkish.output, plain.output);
    EXPECT_NE(plain.output.find("I.zip"), std::string::npos);
    // The JSON output is written in another form than the text, so it is compared separately.
    const Run plainJson = status({"--json"}, {"LC_ALL=C", "LANG=C"});
    const Run turkishJson = status({"--json"}, {"LC_ALL=tr_TR.UTF-8", "LANG=tr_TR.UTF-8"});
    EXPECT_EQ(turkishJson.output, plainJson.output);
}

// Every reason of the update policy reads in its own words, with its name
// beside them: a reason that the tool had no words for would show its bare
// name, and one given another's words would say something false.
TEST_F(StatusTest, EveryReasonOfTheLastCheckReadsInItsOwnWords) {
    std::set<std::string_view> seen;
    // Goes through the program's own list, so a reason added there is tested without a change
    // here.
    for (const UpdateReason reason : kUpdateReasons) {
        const ReasonWords words = reasonWords(reason);
        SCOPED_TRACE(std::string(words.name));
        // Inserting a text that is already in the set reports false, which is how two reasons with
        // the same words are caught.
        EXPECT_TRUE(seen.insert(words.words).second) << "the words of another reason";
        // Appending would otherwise collect the events of the earlier reasons in the same log;
        // each round is to hold exactly one.
        std::filesystem::remove_all(home() + "/Library");
        log("events.jsonl", eventLine(when(1797539996), LogProcess::updater, kEventCheck,
                                      {{"outcome", "skipped"}, {"reason", words.name}}));
        const Run run = status({});
        EXPECT_EQ(run.status, 0) << run.output;
        const std::string want = "Son denetim: " + rfc3339(when(1797539996)) + ", sonuç: atlandı (skipped), sebep: " +
                                 std::string(words.words) + " (" + std::string(words.name) + ")";
        const auto lines = linesOf(run.output);
        // Looks for the complete line, so the words and the bare name in brackets must both be
        // right, with nothing after them.
        EXPECT_NE(std::ranges::find(lines, want), lines.end()) << "want: " << want << "\n" << run.output;
    }
}

}  // namespace
}  // namespace tarvo
