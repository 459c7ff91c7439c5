// The delta road of the background updater against a real HTTPS update
// service on loopback (the port of the test build's built-in settings):
// releases made by the publisher's tool, installed by the real archiver.
#include "delta.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bgupdate.h"
#include "datadir.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "archive_route.h"
#include "https_server.h"
#include "update_service.h"
#include "test_support.h"

namespace tarvo {
namespace {

using test::exists;
using test::readText;
using test::UpdateService;
using test::writeText;

// An entry of a tree as the tests compare it: kind, permission bits, and the
// bytes or the link's target.
using Listing = std::map<std::string, std::string>;
Listing listing(const std::string& dir) {
    Listing out;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), dir).string();
        if (rel == ".payload_version" || rel == ".payload_checksum" || rel == ".payload_index") continue;
        const auto st = it->symlink_status();
        const auto mode = std::to_string(static_cast<unsigned>(st.permissions()) & 0777);
        if (fs::is_symlink(st))
            out[rel] = "l " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st))
            out[rel] = "d " + mode;
        else
            out[rel] = "f " + mode + " " + readText(it->path().string());
    }
    return out;
}

class DeltaTest : public test::SandboxTest {
protected:
    std::string app() const { return data() + "/app"; }
    std::string pending() const { return app() + ".pending"; }
    std::string ready() const { return app() + ".pending.ready"; }
    std::string marker() const { return data() + "/.installed_version"; }

    static bool runs(const std::string& program, std::vector<std::string> args) {
        auto out = runCapture(Command{program, std::move(args)});
        if (out && !out->succeeded) ADD_FAILURE() << program << ": " << out->output;
        return out && out->succeeded;
    }
    // Version 1 installed and stamped as a start leaves it; version 2, in
    // which one file changed, published with its index.
    struct Release;
    Release installOneAndPublishTwo();
    // Bytes that deflate about in half, the same for the same seed.
    static std::string text(std::size_t size, unsigned seed) {
        std::string s(size, ' ');
        std::uint32_t x = seed * 2654435761u + 1;
        for (auto& c : s) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>('a' + ((x >> 16) % 16));
        }
        return s;
    }
    // A release's tree: the program, library files, a private file, an
    // empty one, one compressed already (stored), a symlink, a nested folder.
    void writeRelease(const std::string& dir, const std::map<std::string, unsigned>& seeds) {
        namespace fs = std::filesystem;
        fs::create_directories(dir + "/tarvo.app/lib/deep");
        writeText(dir + "/" + std::string(kPayloadProgram), "#!/bin/sh\nexit 0\n", 0755);
        for (const auto& [name, seed] : seeds) writeText(dir + "/tarvo.app/lib/" + name, text(48 * 1024, seed), 0644);
        writeText(dir + "/tarvo.app/private", "mine", 0600);
        writeText(dir + "/tarvo.app/empty", "", 0644);
        std::string packed(64 * 1024, '\0');
        for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<char>((i * 2654435761u) >> 13);
        writeText(dir + "/tarvo.app/packed.bin", packed, 0644);
        fs::create_symlink("../AppRun", dir + "/tarvo.app/lib/start");
    }
    struct Release {
        std::string zip;
        nlohmann::json manifest;
    };
    Release publish(const std::string& dir, const std::string& version) {
        const std::string key = home() + "/key.pem", out = home() + "/out-" + version;
        if (!exists(key)) {
            EXPECT_TRUE(runs(TARVO_PUBLISH, {"keygen", key}));
        }
        EXPECT_TRUE(runs(TARVO_PUBLISH, {"release", "--key", key, "--version", version, "--base-url",
                                         "https://127.0.0.1/x", dir, out}));
        return {readText(out + "/tarvo-" + version + ".zip"), nlohmann::json::parse(readText(out + "/latest.json"))};
    }
    // The delta events of the log, in order.
    std::vector<nlohmann::json> deltaEvents() const {
        std::vector<nlohmann::json> out;
        std::string all = exists(logPath()) ? readText(logPath()) : "";
        std::size_t at = 0;
        while (at < all.size()) {
            const std::size_t end = all.find('\n', at);
            auto line = nlohmann::json::parse(all.substr(at, end - at), nullptr, false);
            if (line.is_object() && line.value("event", "") == "delta") out.push_back(line);
            at = end == std::string::npos ? all.size() : end + 1;
        }
        return out;
    }
    std::string logPath() const { return home() + "/events.log"; }

    UpdateService service;
};

// Every row: version 1 is installed, version 2 is published with its index,
// the server or the manifest misbehaves as the row says, and the updater
// stages version 2 exactly (every file's bytes and mode, every symlink), by
// the delta road or the whole archive, fetching no more than the row allows.
// On a full disk nothing is staged, after the whole archive was fetched once,
// and the installed copy stays as it was.
DeltaTest::Release DeltaTest::installOneAndPublishTwo() {
    std::map<std::string, unsigned> v1{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, v2 = v1;
    v2["b"] = 20;
    writeRelease(home() + "/r1", v1);
    writeRelease(home() + "/r2", v2);
    (void)publish(home() + "/r1", "1.0.0");
    Release second = publish(home() + "/r2", "2.0.0");
    std::filesystem::create_directories(app());
    EXPECT_TRUE(runs("/usr/bin/bsdtar", {"-xf", home() + "/out-1.0.0/tarvo-1.0.0.zip", "-C", app()}));
    writeText(payloadStamp(app()), "1.0.0");
    return second;
}

TEST_F(DeltaTest, TheDeltaRoadStagesTheReleaseExactlyOrFallsBackToTheWholeArchiveOnce) {
    using B = test::ArchiveRoute::Behaviour;
    const std::map<std::string, unsigned> v1{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6},
                                             {"deep/g", 7}, {"gone", 8}};
    // Two files changed, one new, one gone: a small change.
    std::map<std::string, unsigned> v2 = v1;
    v2["b"] = 20;
    v2["deep/g"] = 70;
    v2["new"] = 9;
    v2.erase("gone");
    std::map<std::string, unsigned> all;  // everything changed
    for (const auto& [name, seed] : v2) all[name] = seed + 100;

    const struct {
        const char* name;
        const std::map<std::string, unsigned>* release;
        B behaviour;
        std::function<void(nlohmann::json&)> tweak;  // of the manifest
        bool stamped;                                // the installed copy is complete
        const char* cause;                           // "" staged by the delta road; nullptr: no delta event
        std::function<void(const std::string&)> onInstalled = {};  // changes the installed copy
        std::vector<std::string> fetched = {"b", "deep/g", "new"};  // of tarvo.app/lib, by the delta road
        // The data directory is a tmpfs of this size, which holds version 1
        // and little more: the delta road stops at the full disk, and the
        // whole archive, fetched once, cannot be unpacked either.
        const char* disk = nullptr;
    } rows[] = {
        {"a small change", &v2, B{}, {}, true, ""},
        // The line breaks inside the first range of entries: the range is
        // asked for again from its last byte, and the road goes on.
        {"a range cut once mid-way", &v2, B{.cutAfter = 4096, .cutFrom = 2}, {}, true, ""},
        // A busy server is waited for as on the whole-archive road.
        {"a range answered 503 once, Retry-After: 1", &v2, B{.failures = 1, .failFrom = 2, .retryAfter = "1"}, {},
         true, ""},
        {"an installed copy without its index", &v2, B{}, {}, true, "",
         [](const std::string& app) { std::filesystem::remove(app + "/.payload_index"); }},
        // What stands at the installed index's name is read only as a file
        // of its own: a FIFO would block the updater with the lock held, and
        // a link to a device would fill its memory. Each counts as no index.
        {"an installed index that is a FIFO", &v2, B{}, {}, true, "",
         [](const std::string& app) {
             std::filesystem::remove(app + "/.payload_index");
             ASSERT_EQ(::mkfifo((app + "/.payload_index").c_str(), 0644), 0);
         }},
        {"an installed index that links to an endless device", &v2, B{}, {}, true, "",
         [](const std::string& app) {
             std::filesystem::remove(app + "/.payload_index");
             std::filesystem::create_symlink("/dev/zero", app + "/.payload_index");
         }},
        {"a file the application changed in its folder, its size kept", &v2, B{}, {}, true, "",
         [](const std::string& app) { writeText(app + "/tarvo.app/lib/a", text(48 * 1024, 99), 0644); },
         {"a", "b", "deep/g", "new"}},
        {"no index", &v2, B{}, [](nlohmann::json& m) { m.erase("index_mac"); }, true, nullptr},
        {"an installed copy without a stamp", &v2, B{}, {}, false, "no_installed_copy"},
        {"ranges answered with 200", &v2, B{.ranges = false}, {}, true, "range_ignored"},
        {"416", &v2, B{.failures = 1, .failStatus = 416}, {}, true, "range_refused"},
        {"501", &v2, B{.failures = 1, .failStatus = 501}, {}, true, "range_refused"},
        {"the file changed under its URL (If-Range)", &v2, B{.changeTo = std::string()}, {}, true, "archive_changed"},
        {"an index that is not the one signed", &v2, B{},
         [](nlohmann::json& m) { m["index_mac"]["sha256"] = std::string(64, '0'); }, true, "wrong_digest"},
        {"everything changed", &all, B{}, {}, true, "too_large"},
        {"a full disk", &v2, B{}, {}, true, "disk", {}, {}, "size=640k"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(data());
        struct Unmount {
            std::string dir;
            ~Unmount() {
                if (!dir.empty()) ::umount2(dir.c_str(), MNT_DETACH);
            }
        } unmount;
        if (row.disk != nullptr) {
            if (::geteuid() != 0) {
                std::cout << "skipped: mounting a tmpfs needs root\n";
                continue;
            }
            std::filesystem::create_directories(data());
            ASSERT_EQ(::mount("tmpfs", data().c_str(), "tmpfs", 0, row.disk), 0) << std::strerror(errno);
            unmount.dir = data();
        }
        std::filesystem::remove_all(home() + "/r1");
        std::filesystem::remove_all(home() + "/r2");
        std::filesystem::remove(logPath());
        writeRelease(home() + "/r1", v1);
        writeRelease(home() + "/r2", *row.release);
        const Release first = publish(home() + "/r1", "1.0.0");
        const Release second = publish(home() + "/r2", "2.0.0");
        // Version 1 installed as the archiver unpacks it.
        std::filesystem::create_directories(app());
        ASSERT_TRUE(runs("/usr/bin/bsdtar", {"-xf", home() + "/out-1.0.0/tarvo-1.0.0.zip", "-C", app()}));
        if (row.stamped) writeText(payloadStamp(app()), "1.0.0");
        if (row.onInstalled) row.onInstalled(app());
        const Listing installedBefore = listing(app());
        // A download an earlier run left of another archive is not wanted any more.
        writeText(store().keptDownload.path, "of another archive");
        writeText(store().keptDownload.recordPath, "https://127.0.0.1/other.zip\n");
        writeText(marker(), "1.0.0");

        test::ArchiveRoute route(second.zip, {});
        B behaviour = row.behaviour;
        if (behaviour.changeTo) behaviour.changeTo = second.zip;  // the same bytes again, under a new ETag
        route.behave(behaviour);
        route.install(service.server().routes(), "/delta-" + std::to_string(&row - rows) + ".zip");
        service.payload = second.zip;
        service.manifest = second.manifest;
        service.manifest["download_url_mac"] = UpdateService::url("/delta-" + std::to_string(&row - rows) + ".zip");
        if (row.tweak) row.tweak(service.manifest);

        backgroundUpdate(store(), builtInSettings(), "1.0.0", systemClock(),
                         EventLog(logPath(), LogProcess::updater));

        if (row.disk != nullptr) {
            EXPECT_FALSE(exists(pending()));
            EXPECT_FALSE(exists(ready()));
            EXPECT_EQ(listing(app()), installedBefore) << "the installed copy is left as it was";
            const auto events = deltaEvents();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].value("outcome", ""), "fallback");
            EXPECT_EQ(events[0].value("cause", ""), row.cause);
            const auto archive = static_cast<std::int64_t>(second.zip.size());
            EXPECT_GE(route.sent(), archive);
            EXPECT_LE(route.sent(), archive + events[0].value("fetched", std::int64_t{0}) + 64 * 1024);
            const std::string log = readText(logPath());
            EXPECT_NE(log.find(R"("event":"check","outcome":"failed")"), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(listing(pending()), listing(home() + "/r2"));
        EXPECT_EQ(readText(pending() + "/.payload_index"),
                  second.zip.substr(second.manifest["index_mac"]["offset"].get<std::size_t>(),
                                    second.manifest["index_mac"]["length"].get<std::size_t>()))
            << "the staged copy keeps the index it was made from";
        EXPECT_EQ(readText(ready()), "2.0.0");
        EXPECT_EQ(listing(app()), installedBefore) << "the installed copy is left as it was";
        EXPECT_FALSE(exists(store().keptDownload.path));
        EXPECT_FALSE(exists(store().keptDownload.recordPath));

        const auto events = deltaEvents();
        const auto archive = static_cast<std::int64_t>(second.zip.size());
        if (row.cause == nullptr) {
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(route.sent(), archive);
        } else if (*row.cause == '\0') {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].value("outcome", ""), "staged");
            // The changed entries' bytes, the index, and the gaps of merged ranges.
            const auto index = nlohmann::json::parse(readText(pending() + "/.payload_index"));
            std::int64_t changed = 0;
            for (const auto& e : index["entries"])
                for (const std::string& name : row.fetched)
                    if (e["path"] == "tarvo.app/lib/" + name) changed += e["length"].get<std::int64_t>();
            EXPECT_EQ(events[0].value("received", 0), static_cast<int>(row.fetched.size()));
            EXPECT_LE(route.sent(), changed * 102 / 100 + second.manifest["index_mac"]["length"].get<std::int64_t>() +
                                        64 * 1024);
            EXPECT_LT(route.sent(), archive / 2);
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].value("outcome", ""), "fallback");
            EXPECT_EQ(events[0].value("cause", ""), row.cause);
            // The whole archive once, on top of what the delta road fetched
            // (a 200 to a range may have filled the line's buffers before
            // it was dropped).
            EXPECT_GE(route.sent(), archive);
            EXPECT_LE(route.sent(), 2 * archive + events[0].value("fetched", std::int64_t{0}) + 64 * 1024);
        }
        (void)first;
    }
}

// If-Range carries only a strong validator, as HTTP allows it: a strong ETag;
// without any ETag, a Last-Modified a second or more before the answer's Date;
// else nothing (the bytes' digests decide), on both roads alike. The server
// judges If-Range as it must (a weak ETag never matches), so a weak one sent
// would cost the whole archive again. Each row: the delta
// road stages version 2 from ranges, and the whole archive, cut half-way,
// is continued from where it broke.
TEST_F(DeltaTest, EveryRangeCarriesAStrongValidatorOrNone) {
    const Release second = installOneAndPublishTwo();
    ASSERT_FALSE(HasFailure()) << "setting up the two releases";
    using B = test::ArchiveRoute::Behaviour;
    using Tag = B::Tag;
    test::ArchiveRoute route(second.zip, {});
    route.install(service.server().routes(), "/validators.zip");
    nlohmann::json m = second.manifest;
    m["download_url_mac"] = UpdateService::url("/validators.zip");
    auto decoded = decodeManifest(m.dump());
    ASSERT_TRUE(decoded) << decoded.error().message();
    const std::string date = "Wed, 21 Oct 2026 07:28:00 GMT";
    const auto size = static_cast<std::int64_t>(second.zip.size()), half = size / 2;

    const std::string later = "Wed, 21 Oct 2026 07:28:01 GMT";
    const struct {
        const char* name;
        Tag etag;
        std::string lastModified;
        std::string sent;     // the answers' Date
        std::string ifRange;  // sent with every range that continues what came before
    } rows[] = {
        {"strong ETag, Last-Modified", Tag::strong, date, later, "\"v1\""},
        {"strong ETag alone", Tag::strong, "", later, "\"v1\""},
        // No date beside an entity tag, weak or not.
        {"weak ETag, Last-Modified", Tag::weak, date, later, ""},
        {"weak ETag alone", Tag::weak, "", later, ""},
        {"Last-Modified a second before Date", Tag::none, date, later, date},
        // Changed twice within that second, the file would pass for unchanged.
        {"Last-Modified in Date's own second", Tag::none, date, date, ""},
        {"Last-Modified without Date", Tag::none, date, "", ""},
        {"Last-Modified in an obsolete form", Tag::none, "Wednesday, 21-Oct-26 07:28:00 GMT", later, ""},
        {"neither", Tag::none, "", later, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(pending());
        route.reset(second.zip, "\"v1\"", B{.etag = row.etag, .lastModified = row.lastModified, .date = row.sent});
        {
            auto lock = tryLock(store().lockFile);
            ASSERT_TRUE(lock);
            const DeltaOutcome out = stageDelta(*lock, builtInSettings(), *decoded, decoded->downloadURL(),
                                                decoded->checksum(), store(), pending(), DownloadOptions{});
            EXPECT_EQ(fallbackName(out.fallback), "none") << out.detail;
        }
        const auto ranges = route.rangesAsked();
        ASSERT_GE(ranges.size(), 2u);
        EXPECT_EQ(ranges[0].second, "") << "the index's range is the first: nothing came before it";
        for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].second, row.ifRange) << ranges[i].first;
        EXPECT_LT(route.sent(), size / 2);

        route.reset(second.zip, "\"v1\"",
                    B{.cutAfter = half, .etag = row.etag, .lastModified = row.lastModified, .date = row.sent});
        DownloadOptions options;
        const test::SteppedClock clock;
        options.clock = &clock;
        auto path = downloadVerified(builtInSettings(), decoded->downloadURL(), decoded->checksum(), options);
        ASSERT_TRUE(path) << path.error().message();
        std::filesystem::remove(*path);
        using Asked = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(route.rangesAsked(), (Asked{{"", ""}, {"bytes=" + std::to_string(half) + "-", row.ifRange}}));
        EXPECT_EQ(route.sent(), size) << "the second request continued the first";
    }
}

// A server that answers every range with 503 past the retry budget would
// answer the whole archive no better: the run ends there, the lock free for
// the next one, rather than spending a second budget on the whole archive.
TEST_F(DeltaTest, RangesThatStayUnservedPastTheBudgetEndTheRun) {
    const Release second = installOneAndPublishTwo();
    ASSERT_FALSE(HasFailure()) << "setting up the two releases";
    writeText(marker(), "1.0.0");
    // The index is served (request 1); every request after it gets 503.
    test::ArchiveRoute route(second.zip, {.failures = 1000, .failFrom = 2});
    route.install(service.server().routes(), "/down.zip");
    service.manifest = second.manifest;
    service.manifest["download_url_mac"] = UpdateService::url("/down.zip");

    backgroundUpdate(store(), builtInSettings(), "1.0.0", systemClock(), EventLog(logPath(), LogProcess::updater));

    EXPECT_FALSE(exists(pending()));
    EXPECT_FALSE(exists(ready()));
    const auto events = deltaEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value("cause", ""), "range_refused");
    for (const auto& [range, ifRange] : route.rangesAsked()) EXPECT_NE(range, "") << "the whole archive was asked for";
    const std::string log = readText(logPath());
    EXPECT_NE(log.find(R"("event":"check","outcome":"failed","stage":"download")"), std::string::npos) << log;
}

// A start that waits for the update lock gives up on a holder whose progress
// record stands still: the delta road moves it with every piece it fetches
// and every file it copies and checks, however few bytes that is.
TEST_F(DeltaTest, TheDeltaRoadShowsProgressWithEveryPieceAndEveryCopiedFile) {
    const Release second = installOneAndPublishTwo();
    ASSERT_FALSE(HasFailure()) << "setting up the two releases";
    test::ArchiveRoute route(second.zip, {});
    route.install(service.server().routes(), "/beats.zip");
    nlohmann::json m = second.manifest;
    m["download_url_mac"] = UpdateService::url("/beats.zip");
    auto decoded = decodeManifest(m.dump());
    ASSERT_TRUE(decoded) << decoded.error().message();
    auto lock = tryLock(store().lockFile);
    ASSERT_TRUE(lock);
    int beats = 0;
    DownloadOptions options;
    options.progress = [&beats](std::int64_t, std::int64_t, double) { ++beats; };

    const DeltaOutcome out = stageDelta(*lock, builtInSettings(), *decoded, decoded->downloadURL(),
                                        decoded->checksum(), store(), pending(), options);

    ASSERT_EQ(out.fallback, DeltaFallback::none) << out.detail;
    EXPECT_GT(out.copied, 4);
    // The index's piece, the changed file's, and every copied file.
    EXPECT_GE(beats, out.copied + 2);
}

}  // namespace
}  // namespace tarvo
