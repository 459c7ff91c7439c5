// The event log: its lines, its two files, writers at once, and the failures
// of the roads, each on record with its cause (real service on loopback, real
// files; a full disk is a small tmpfs where the test may mount one).
#include "event_log.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bgupdate.h"
#include "swap.h"
#include "datadir.h"
#include "flow.h"
#include "road_events.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "payload_fixture.h"
#include "test_support.h"
#include "update_service.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::exists;
using test::readText;
using test::writeText;

// Every line of `path`; a line that is not a JSON object fails the test.
std::vector<json> linesOf(const std::string& path) {
    std::vector<json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        json parsed = json::parse(line, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << "not a JSON object: " << line.substr(0, 200);
        lines.push_back(std::move(parsed));
    }
    return lines;
}

// The first line of event `event` whose members include all of `members`.
std::optional<json> findEvent(const std::vector<json>& lines, std::string_view event, const json& members = json::object()) {
    for (const json& line : lines) {
        if (line.value("event", "") != event) continue;
        bool all = true;
        for (const auto& [key, value] : members.items()) all = all && line.contains(key) && line[key] == value;
        if (all) return line;
    }
    return std::nullopt;
}

std::string dump(const std::vector<json>& lines) {
    std::string out;
    for (const json& line : lines) out += line.dump() + "\n";
    return out;
}

TEST(EventLineTest, OneJsonObjectWithTimeProcessEventAndMembers) {
    const auto time = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + 22h + 19min + 56s + 7ms;
    const Error cause = Error::fromErrno("write /x", ENOSPC);
    const Error wrapped = Error::wrap("indirme: ", Error::wrap("kayıt: ", cause));
    struct Case {
        const char* name;
        std::string line;
        json want;
    } cases[] = {
        {"members in order, of each kind",
         eventLine(time, LogProcess::updater, kEventDownload, {{"url", "https://h/p.zip"}, {"announced", 42}, {"resumed", true}}),
         {{"time", "2026-12-17T22:19:56.007Z"}, {"process", "updater"}, {"event", "download"},
          {"url", "https://h/p.zip"}, {"announced", 42}, {"resumed", true}}},
        {"an error and its whole chain of causes",
         eventLine(time, LogProcess::start, kEventFatal, {{"stage", "kurulum"}, LogField(wrapped)}),
         {{"time", "2026-12-17T22:19:56.007Z"}, {"process", "start"}, {"event", "fatal"}, {"stage", "kurulum"},
          {"error", wrapped.message()}, {"causes", {"kayıt: " + cause.message(), cause.message()}}}},
        {"quotes, new lines and bytes that are not UTF-8",
         eventLine(time, LogProcess::window, kEventWindowOutput, {{"text", "a \"b\"\n\tç\xff"}}),
         {{"time", "2026-12-17T22:19:56.007Z"}, {"process", "window"}, {"event", "window_output"},
          {"text", "a \"b\"\n\tç\xef\xbf\xbd"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.line.ends_with("\n"));
        EXPECT_EQ(std::count(c.line.begin(), c.line.end(), '\n'), 1) << "one line";
        const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(c.line);
        EXPECT_EQ(json(parsed), c.want);
        EXPECT_EQ(parsed.begin().key(), "time") << "time, process and event lead";
    }
}

TEST(EventLineTest, AUrlGoesOnRecordWithoutItsCredentials) {
    const struct {
        const char* url;
        const char* recorded;
    } cases[] = {
        {"https://user:secret@host:8443/p.zip", "https://host:8443/p.zip"},
        {"https://user@host/p.zip?a=b@c", "https://host/p.zip?a=b@c"},
        {"https://host/files/a@b.zip", "https://host/files/a@b.zip"},
        {"https://host/p.zip#x@y", "https://host/p.zip#x@y"},
        {"not a url@all", "not a url@all"},
        // A proxy as a variable may name it: libcurl reads one without a scheme as http.
        {"tarvo:s3cret@127.0.0.1:47651", "127.0.0.1:47651"},
        {"socks5h://tarvo:s3cret@proxy:1080", "socks5h://proxy:1080"},
        // A password with '#', '?' or '@' that nobody encoded.
        {"http://tarvo:s3#cret@127.0.0.1:47651", "http://127.0.0.1:47651"},
        {"http://tarvo:s3?cret@127.0.0.1:47651", "http://127.0.0.1:47651"},
        {"http://tarvo:s3@cret@127.0.0.1:47651", "http://127.0.0.1:47651"},
    };
    for (const auto& c : cases) EXPECT_EQ(withoutCredentials(c.url), c.recorded) << c.url;
}

class EventLogTest : public test::SandboxTest {
protected:
    std::string logPath() const { return tmp() + "/events.jsonl"; }
};

TEST_F(EventLogTest, TheLogNeverExceedsItsTwoFiles) {
    const EventLog log(logPath(), LogProcess::start);
    const std::string filler(1000, 'x');
    std::int64_t written = 0;
    for (int i = 0; written < 3 * kEventLogLimit; ++i, written += 1100) {
        log.record(kEventRetry, {{"n", i}, {"text", filler}});
        ASSERT_LE(std::filesystem::file_size(logPath()), kEventLogLimit + 1100);
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"events.jsonl", "events.jsonl.1"}));
    // The older lines in the moved file, every one whole, and the newest last.
    const auto older = linesOf(logPath() + ".1"), newer = linesOf(logPath());
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(newer.empty());
    EXPECT_EQ(older.back()["n"].get<int>() + 1, newer.front()["n"].get<int>());
}

// Processes appending at once, long lines, the file moving aside meanwhile:
// every line stays whole, and no more than the two files ever stand.
TEST_F(EventLogTest, WritersAtOnceNeverInterleaveNorLoseTheOlderFile) {
    constexpr int kWriters = 4, kLines = 400;
    constexpr std::int64_t kRotateAt = 256 * 1024;
    const std::string filler(6000, 'y');  // beyond a pipe's atomic size
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kLines; ++i) {
                const std::string line = eventLine(std::chrono::system_clock::now(), LogProcess::updater, kEventRetry,
                                                   {{"writer", w}, {"n", i}, {"text", filler}});
                if (!appendLogLine(logPath(), line, kRotateAt)) ::_exit(2);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_TRUE(exists(logPath() + ".1"));
    for (const std::string& file : {logPath(), logPath() + ".1"}) {
        SCOPED_TRACE(file);
        // A file may pass the mark by what the other writers appended while
        // one moved it, never by more.
        EXPECT_LE(static_cast<std::int64_t>(std::filesystem::file_size(file)), kRotateAt + kWriters * 6200);
        for (const json& line : linesOf(file)) EXPECT_EQ(line["text"], filler);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp()), std::filesystem::directory_iterator()), 2);
}

// --- the roads' failures, each on record with its cause --------------------

// A process running from the payload directory while the test looks.
class RunningFrom {
public:
    explicit RunningFrom(const std::string& dir) : pid_(::fork()) {
        if (pid_ == 0) {
            if (::chdir(dir.c_str()) == 0) ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~RunningFrom() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    RunningFrom(const RunningFrom&) = delete;
    RunningFrom& operator=(const RunningFrom&) = delete;

private:
    pid_t pid_;
};

class RoadEventsTest : public test::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        std::filesystem::create_directories(data());
        const std::string zip = home() + "/new.zip";
        test::makePayload(zip, test::payloadTree("new"));
        service.publish("2.0.0", readText(zip));
    }
    void installed(const std::string& version) {
        test::writeTree(data() + "/app", test::payloadTree("current"));
        writeText(data() + "/.installed_version", version);
    }
    EventLog log(LogProcess process) const { return EventLog(store().eventLog, process, clock); }
    std::vector<json> events() const { return linesOf(store().eventLog); }
    void update(const Settings& settings = builtInSettings()) {
        backgroundUpdate(store(), settings, "1.0.0", clock, log(LogProcess::updater));
    }

    test::UpdateService service;
    test::SteppedClock clock;
};

TEST_F(RoadEventsTest, EachFailureIsOnRecordWithItsCause) {
    // The lines that name the cause: the event, members it has, and a text
    // that its error holds ("" for none).
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string_view event;
        json members;
        std::string errorHolds;
    } cases[] = {
        {"service down",
         [&] {
             Settings down = builtInSettings();
             down.manifestURL = "https://127.0.0.1:1/api/latest";
             update(down);
         },
         kEventCheck, {{"outcome", "failed"}, {"stage", "manifest"}}, "Couldn't connect"},
        {"404 on the archive",
         [&] {
             service.manifest["download_url_mac"] = test::UpdateService::url("/missing.zip");
             update();
         },
         kEventDownload, {{"outcome", "failed"}}, "indirme 404"},
        {"wrong digest",
         [&] {
             service.manifest["checksum_mac"] = std::string(64, 'a');
             update();
         },
         kEventDownload, {{"outcome", "failed"}}, "SHA-256 uyuşmuyor"},
        {"wrong signature",
         [&] {
             service.setReply([&](const httplib::Request&, httplib::Response& res) {
                 const std::string body = service.manifest.dump();
                 res.set_header("X-Signature-Ed25519", test::sign(body + " "));
                 res.set_content(body, "application/json");
             });
             update();
             service.setReply(nullptr);
         },
         kEventManifest, {{"source", "fetched"}, {"signature", "refused"}}, "GEÇERSİZ"},
        {"lock busy",
         [&] {
             auto held = tryLock(store().lockFile);
             ASSERT_TRUE(held);
             update();
         },
         kEventCheck, {{"outcome", "skipped"}, {"reason", "lock_busy"}}, ""},
        {"lower version",
         [&] {
             service.manifest["version"] = "0.9.0";
             update();
         },
         kEventPolicy, {{"action", "none"}, {"reason", "not_newer"}, {"version", "0.9.0"}}, ""},
        {"running copy",
         [&] {
             update();
             ASSERT_TRUE(exists(store().pendingReady));
             const RunningFrom app(data() + "/app/tarvo.app");
             // Until the process has its working directory there.
             std::this_thread::sleep_for(200ms);
             applyPendingUpdate(store(), log(LogProcess::start));
         },
         kEventSwap, {{"outcome", "waits"}, {"reason", "running_copy"}, {"version", "2.0.0"}}, ""},
        {"retry budget spent",
         [&] {
             service.server().routes().Get("/unavailable.zip", [](const httplib::Request&, httplib::Response& res) {
                 res.status = 503;
             });
             service.manifest["download_url_mac"] = test::UpdateService::url("/unavailable.zip");
             update();
         },
         kEventCheck, {{"outcome", "failed"}, {"stage", "download"}}, "indirme 503"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        std::filesystem::create_directories(data());
        installed("1.0.0");
        service.publish("2.0.0", service.payload);
        c.run();
        const auto lines = events();
        const auto found = findEvent(lines, c.event, c.members);
        ASSERT_TRUE(found) << "no " << c.event << " line with " << c.members.dump() << " in:\n" << dump(lines);
        if (!c.errorHolds.empty()) {
            EXPECT_NE(found->value("error", "").find(c.errorHolds), std::string::npos) << found->dump();
        }
        if (std::string_view(c.name) == "retry budget spent") {
            EXPECT_TRUE(findEvent(lines, kEventRetry, {{"error", "indirme 503"}})) << "each retry, with its cause";
        }
    }
}

// A log that cannot be written drops its lines and changes nothing else.
TEST_F(RoadEventsTest, AnUnwritableLogChangesNoRoad) {
    installed("1.0.0");
    std::filesystem::create_directories(store().eventLog);  // a directory where the file would be
    update();
    EXPECT_EQ(readText(store().pendingReady), "2.0.0");
}

// A full disk under the download: the fatal stop's line names it, with its
// causes. The disk is a tmpfs too small for the archive, where the test may
// mount one (CI runs as root).
TEST_F(RoadEventsTest, AFullDiskIsNamedByTheFatalStop) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string zip = home() + "/big.zip";
    test::Tree tree = test::payloadTree("big");
    std::string noise(256 * 1024, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    tree["tarvo.app/noise"] = noise;
    test::makePayload(zip, tree, {"--level", "0"});
    service.publish("2.0.0", readText(zip));
    service.manifest["size_mac"] = service.payload.size();
    ASSERT_EQ(::mount("tmpfs", tmp().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{tmp()};

    exitCode = 0;
    test::RecordedSplash page;
    FlowContext flow = page.flow(store(), clock);
    flow.log = log(LogProcess::start);
    runFlowThread(flow);
    EXPECT_EQ(exitCode, 1);
    const auto lines = events();
    const auto fatal = findEvent(lines, kEventFatal, {{"stage", "indirme/doğrulama"}});
    ASSERT_TRUE(fatal) << dump(lines);
    EXPECT_NE(fatal->value("error", "").find("No space left on device"), std::string::npos) << fatal->dump();
    EXPECT_TRUE(findEvent(lines, kEventDownload, {{"outcome", "started"}, {"announced", std::ssize(service.payload)}}))
        << "the size announced before the download";
}

}  // namespace
}  // namespace tarvo
