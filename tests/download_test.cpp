// The verified download against a real HTTPS server on loopback, into a
// temporary directory of the test's own (TMPDIR).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>

#include "platform/crypto.h"
#include "download.h"
#include "archive_route.h"
#include "https_server.h"
#include "test_support.h"

namespace tarvo {
namespace {

using Clock = std::chrono::steady_clock;
using test::sha256Hex;

std::string randomBytes(std::size_t n) {
    std::mt19937 gen(42);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// An HTTP date (IMF-fixdate), as a server writes Retry-After in its date form.
std::string httpDate(std::chrono::system_clock::time_point at) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

struct Report {
    std::int64_t done, total;
    double bytesPerSecond;
    Clock::time_point at;
};

class DownloadTest : public test::SandboxTest {
protected:
    // Serves `body` at /payload.zip with its length announced.
    void serve(std::string body, std::string contentType = "application/octet-stream") {
        server.routes().Get("/payload.zip", [body, contentType](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, contentType);
        });
    }

    // Serves `body` chunked, 10000 bytes at a time, announcing no length.
    void serveWithoutLength(const std::string& body) {
        server.routes().Get("/payload.zip", [&body](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [&body](std::size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= body.size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return sink.write(body.data() + offset,
                                                                   std::min<std::size_t>(10000, body.size() - offset));
                                             });
        });
    }

    Result<std::string> download(std::string_view digest, bool withCallback = true) {
        ProgressCallback cb;
        if (withCallback)
            cb = [this](std::int64_t done, std::int64_t total, double bps) {
                reports.push_back({done, total, bps, Clock::now()});
            };
        return downloadVerified(builtInSettings(), server.url("/payload.zip"), digest, cb);
    }

    // The body arrived whole, and every report carried -1 as the total.
    void expectDownloadedWithoutALength(const std::string& body) {
        auto path = download(sha256Hex(body));
        ASSERT_TRUE(path) << path.error().message();
        EXPECT_EQ(test::readText(*path), body);
        ASSERT_FALSE(reports.empty());
        for (const auto& r : reports) EXPECT_EQ(r.total, -1);
        EXPECT_EQ(reports.back().done, static_cast<std::int64_t>(body.size()));
    }

    std::vector<std::string> archives() const { return test::filesStartingWith(tmp(), "tarvo-payload-"); }

    test::HttpsServer server;
    std::vector<Report> reports;
};

TEST_F(DownloadTest, StreamsTheArchiveIntoANewPrivateFile) {
    const std::string body = randomBytes(300 * 1024 + 7);
    serve(body);
    auto path = download(sha256Hex(body));
    ASSERT_TRUE(path) << path.error().message();

    const std::string dir = tmp() + "/";
    ASSERT_TRUE(path->starts_with(dir)) << *path;
    const std::string name = path->substr(dir.size());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(name, match, std::regex("tarvo-payload-([0-9]+)\\.zip"))) << name;
    EXPECT_LE(std::stoull(match[1]), 0xffffffffull);
    struct stat st {};
    ASSERT_EQ(stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::readText(*path), body);

    ASSERT_FALSE(reports.empty());
    std::int64_t previous = 0;
    for (const auto& r : reports) {
        EXPECT_EQ(r.total, static_cast<std::int64_t>(body.size()));
        EXPECT_GE(r.done, previous);
        previous = r.done;
    }
    EXPECT_EQ(reports.back().done, static_cast<std::int64_t>(body.size()));
    // An archive is compressed already: gzip is not offered for it.
    const auto seen = server.takeRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.count("Accept-Encoding"), 0u);
}

TEST_F(DownloadTest, UpperCaseDigestMatchesAndNoCallbackIsFine) {
    const std::string body = randomBytes(5000);
    serve(body);
    auto path = download(upper(sha256Hex(body)), /*withCallback=*/false);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(test::readText(*path), body);
    EXPECT_TRUE(reports.empty());
}

TEST_F(DownloadTest, FastDownloadReportsOnceWithTheFullCount) {
    const std::string body = randomBytes(1000);
    serve(body);
    ASSERT_TRUE(download(sha256Hex(body)));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].done, 1000);
    EXPECT_EQ(reports[0].total, 1000);
    EXPECT_GT(reports[0].bytesPerSecond, 0);
}

TEST_F(DownloadTest, EmptyBodyReportsOnceAndIsHashed) {
    serve("");
    auto path = download("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(test::readText(*path), "");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].done, 0);
    EXPECT_EQ(reports[0].total, 0);
    EXPECT_EQ(reports[0].bytesPerSecond, 0.0);
}

TEST_F(DownloadTest, UnannouncedLengthReportsMinusOne) {
    const std::string body = randomBytes(200 * 1024);
    serveWithoutLength(body);
    expectDownloadedWithoutALength(body);
}

TEST_F(DownloadTest, GzipCodedPayloadArrivesDecodedWithoutALength) {
    const std::string body(150 * 1024, 'p');
    server.routes().Get("/payload.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(test::gzip(body), "application/octet-stream");
    });
    expectDownloadedWithoutALength(body);
}

std::string zlibOf(std::string_view data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("compress2");
    out.resize(size);
    return out;
}

// The client decodes what it can decode whole and refuses the rest with its
// own error, never handing over bytes that are still coded or cut short.
TEST_F(DownloadTest, CodedBodiesAreDecodedWholeOrRefused) {
    const std::string body = randomBytes(40 * 1024) + std::string(100 * 1024, 'p');
    const std::string gz = test::gzip(body);
    std::string corrupt = gz;
    corrupt[gz.size() / 2] ^= 0x55;
    const std::string refused = curl_easy_strerror(CURLE_BAD_CONTENT_ENCODING);
    const struct {
        const char* name;
        std::string coding, coded;
        bool decoded;
    } cases[] = {
        {"x-gzip", "x-gzip", gz, true},
        {"deflate in zlib format", "deflate", zlibOf(body), true},
        {"gzip in capitals", "GZIP", gz, true},
        {"cut short", "gzip", gz.substr(0, gz.size() - 100), false},
        {"damaged", "gzip", corrupt, false},
        {"two codings", "gzip, gzip", test::gzip(gz), false},
        {"unknown coding", "br", gz, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpsServer s;
        s.routes().Get("/payload.zip", [&](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", c.coding);
            res.set_content(c.coded, "application/octet-stream");
        });
        auto path = downloadVerified(builtInSettings(), s.url("/payload.zip"), sha256Hex(body), {});
        if (c.decoded) {
            ASSERT_TRUE(path) << path.error().message();
            EXPECT_EQ(test::readText(*path), body);
            std::remove(path->c_str());
        } else {
            ASSERT_FALSE(path);
            EXPECT_TRUE(path.error().message().starts_with(refused)) << path.error().message();
            EXPECT_TRUE(archives().empty());
        }
    }
}

// Reports come at most every 120 ms, the first one no earlier than 120 ms
// after the start, the last one at the end; the rate is the average since the
// start, so done / bytesPerSecond is the time since the start.
TEST_F(DownloadTest, ProgressIsThrottledAndAveraged) {
    constexpr std::size_t kChunk = 1000, kChunks = 16;  // one chunk per 50 ms: about 800 ms
    const std::string body = randomBytes(kChunk * kChunks);
    server.routes().Get("/payload.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                     return sink.write(body.data() + offset, kChunk);
                                 });
    });
    const auto called = Clock::now();
    ASSERT_TRUE(download(sha256Hex(body)));
    ASSERT_GE(reports.size(), 3u);
    EXPECT_LE(reports.size(), 9u);  // 800 ms / 120 ms, plus the last
    double previous = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto& r = reports[i];
        SCOPED_TRACE("report " + std::to_string(i));
        ASSERT_GT(r.done, 0);
        ASSERT_GT(r.bytesPerSecond, 0);
        const double sinceStart = static_cast<double>(r.done) / r.bytesPerSecond;
        const double sinceCall = std::chrono::duration<double>(r.at - called).count();
        // An average over the whole download, never the last interval's rate.
        EXPECT_LE(sinceStart, sinceCall + 0.001);
        if (i + 1 < reports.size()) {
            EXPECT_GE(sinceStart - previous, 0.120 - 1e-6);
        }
        previous = sinceStart;
    }
    EXPECT_EQ(reports.back().done, static_cast<std::int64_t>(body.size()));
}

long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The body is pulled in bounded pieces: a payload far larger than any buffer
// leaves the process's peak memory where it was.
TEST_F(DownloadTest, MemoryStaysFlatWhateverTheSize) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory back in quarantine, so the peak
    // grows with the bytes that went through, bounded buffers or not.
    GTEST_SKIP() << "peak memory means nothing under AddressSanitizer";
#endif
    constexpr std::size_t kSize = 96u << 20, kPiece = 1u << 20;
    const std::string piece = randomBytes(kPiece);
    Sha256 expected;
    for (std::size_t i = 0; i < kSize / kPiece; ++i) expected.update(piece);
    const std::string digest = toHex(expected.finish().value());
    server.routes().Get("/payload.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(kSize, "application/octet-stream",
                                 [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     return sink.write(piece.data(), piece.size());
                                 });
    });
    server.routes().Get("/small.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(piece, "application/octet-stream");
    });
    // Warm up TLS, the server and the allocator with a small download, so
    // that only the size can make a difference.
    ASSERT_TRUE(downloadVerified(builtInSettings(), server.url("/small.zip"), sha256Hex(piece), {}));
    const long before = peakRssKiB();
    auto path = downloadVerified(builtInSettings(), server.url("/payload.zip"), digest, {});
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_LT(peakRssKiB() - before, 8 * 1024) << "KiB more at the peak";
}

TEST_F(DownloadTest, DigestMismatchRemovesTheFileAndShowsBothTexts) {
    const std::string body = randomBytes(4096);
    const std::string actual = sha256Hex(body);
    serve(body);
    const std::string cases[] = {
        actual + "\n", " " + actual + " ", actual.substr(1), "", std::string(64, '0'), actual + actual,
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE("expected \"" + expected + "\"");
        auto path = download(expected);
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().message(), "SHA-256 uyuşmuyor: beklenen=" + expected + " alınan=" + actual);
        EXPECT_TRUE(archives().empty());
    }
}

TEST_F(DownloadTest, NotFoundCreatesNoFile) {
    server.routes().Get("/payload.zip", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("gone", "text/plain");
    });
    auto path = download(std::string(64, '0'));
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "indirme 404");
    EXPECT_TRUE(archives().empty());
    EXPECT_TRUE(reports.empty());
}

// The status is judged once the final response's headers are in: a failing
// answer whose body never comes ends the download then, not at the time-out.
// Interim 1xx responses and followed redirects are not the final response.
// (Statuses that are not retried; 503 is retried, see LineFailures.)
TEST_F(DownloadTest, FailingStatusEndsTheDownloadAtTheHeaders) {
    auto stall = std::make_shared<test::Stall>();
    server.routes().Get(R"(/stalled/(\d+))", [stall](const httplib::Request& req, httplib::Response& res) {
        test::Stall::respond(stall, std::stoi(req.matches[1]), res);
    });
    server.routes().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/stalled/403");
    });
    test::RawHttpServer interim("HTTP/1.1 103 Early Hints\r\nLink: </payload.zip>; rel=preload\r\n\r\n"
                                "HTTP/1.1 410 Gone\r\nContent-Length: 100\r\n\r\n",
                                stall);
    using Targets = std::vector<std::string>;
    const struct {
        const char* name;
        std::string url;
        std::string message;
        Targets seen;  // by the HTTPS server, in order
    } cases[] = {
        {"403", server.url("/stalled/403"), "indirme 403", {"/stalled/403"}},
        {"404", server.url("/stalled/404"), "indirme 404", {"/stalled/404"}},
        {"403 after a redirect", server.url("/moved"), "indirme 403", {"/moved", "/stalled/403"}},
        {"410 after an interim 103", interim.url("/payload.zip"), "indirme 410", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = downloadVerified(builtInSettings(), c.url, std::string(64, '0'), {});
        EXPECT_FALSE(stall->ended()) << "the download waited until the server let go";
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().message(), c.message);
        EXPECT_TRUE(archives().empty());
        EXPECT_EQ(test::targets(server.takeRequests()), c.seen);
    }
    stall->release();
}

TEST_F(DownloadTest, BodyBrokenInTheMiddleLeavesNoFile) {
    const std::string body = randomBytes(256 * 1024);
    server.routes().Get("/payload.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset >= body.size() / 2) return false;  // connection drops
                                     return sink.write(body.data() + offset, 16384);
                                 });
    });
    auto path = download(sha256Hex(body));
    ASSERT_FALSE(path);
    EXPECT_FALSE(path.error().message().starts_with("indirme")) << path.error().message();
    EXPECT_FALSE(path.error().message().starts_with("SHA-256")) << path.error().message();
    EXPECT_TRUE(archives().empty());
    ASSERT_FALSE(reports.empty());  // the failing read reports what it got
    EXPECT_LT(reports.back().done, static_cast<std::int64_t>(body.size()));
}

// The threads of this process, as the kernel counts them.
std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The digest runs on a thread of the download's own, which may hold several
// buffers of bytes not yet hashed when the download fails: the failure is
// still the one that happened, no file is left, and no thread outlives the
// call. A write refused by the file-size limit is a real failure of the
// disk at a place of the test's choosing.
TEST_F(DownloadTest, AFailureMidwayLeavesNoFileAndNoThread) {
    const std::string body = randomBytes(16u << 20);
    serve(body);
    struct FileSizeLimit {
        rlimit saved{};
        explicit FileSizeLimit(rlim_t bytes) {
            ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
            ::getrlimit(RLIMIT_FSIZE, &saved);
            rlimit limited = saved;
            limited.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            ::signal(SIGXFSZ, SIG_DFL);
        }
    };
    const struct {
        const char* name;
        rlim_t fileSizeLimit;  // 0: none
        std::string digest;
        std::string error;  // the message's start
    } cases[] = {
        {"a write refused at 3 MiB", 3u << 20, sha256Hex(body), "write " + tmp() + "/tarvo-payload-"},
        {"the whole body, another digest", 0, std::string(64, '0'), "SHA-256 uyuşmuyor: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t threads = threadCount();
        Result<std::string> path;
        {
            std::optional<FileSizeLimit> limit;
            if (c.fileSizeLimit > 0) limit.emplace(c.fileSizeLimit);
            path = download(c.digest);
        }
        ASSERT_FALSE(path);
        EXPECT_TRUE(path.error().message().starts_with(c.error)) << path.error().message();
        EXPECT_TRUE(archives().empty());
        EXPECT_EQ(threadCount(), threads);
    }
}

// A line that fails on the way: the download retries within the test build's
// budget (4 s), continues where the bytes stopped when the server can, and
// verifies the whole file however it arrived. What is never worth retrying
// fails at the first answer.
TEST_F(DownloadTest, LineFailures) {
    constexpr std::int64_t kSize = 600 * 1024, kHalf = kSize / 2;
    const std::string body = randomBytes(kSize), changed = randomBytes(kSize + 1000).substr(1000);
    using B = test::ArchiveRoute::Behaviour;
    const std::string tooLarge = "indirme beklenen boyutu aşıyor: en çok " + std::to_string(kSize - 1) + " bayt";
    const auto now = std::chrono::system_clock::now();
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        B behaviour;
        std::int64_t expectedSize = -1;
        std::string error;  // "": succeeds with `changeTo` when the behaviour has one, else `body`
        int requests;       // -1: more than one
        std::int64_t sentAtMost;
        std::vector<std::string> rangesAsked;  // Range of each request
        std::chrono::milliseconds waitedAtLeast{0};  // between the attempts, all told
    } cases[] = {
        {"cut half-way: continued", B{.cutAfter = kHalf}, -1, "", 2, kSize, {"", "bytes=" + std::to_string(kHalf) + "-"}},
        {"cut twice: continued twice", B{.cutAfter = kHalf / 2, .cuts = 2}, -1, "", 3, kSize,
         {"", "bytes=" + std::to_string(kHalf / 2) + "-", "bytes=" + std::to_string(kHalf) + "-"}},
        {"ranges refused: started over", B{.ranges = false, .cutAfter = kHalf}, -1, "", 2, kSize + kHalf,
         {"", "bytes=" + std::to_string(kHalf) + "-"}},
        {"file changed between attempts: the new one whole", B{.cutAfter = kHalf, .changeTo = changed}, -1, "", 2,
         kSize + kHalf, {"", "bytes=" + std::to_string(kHalf) + "-"}},
        {"206 from the wrong place: refused, then whole", B{.cutAfter = kHalf, .rangeSkew = 10}, -1, "", 3,
         2 * kSize + kHalf, {"", "bytes=" + std::to_string(kHalf) + "-", ""}},
        {"503 twice, Retry-After: 1", B{.failures = 2, .retryAfter = "1"}, -1, "", 3, kSize, {"", "", ""},
         std::chrono::milliseconds(1900)},
        // A Retry-After shorter than the growing wait does not shorten it:
        // 0.25 s, 0.5 s and 1 s.
        {"503 three times, Retry-After: 0", B{.failures = 3, .retryAfter = "0"}, -1, "", 4, kSize, {"", "", "", ""},
         std::chrono::milliseconds(1700)},
        // The date form: one an hour ahead is waited for as long as the
        // budget allows, one past asks for no wait.
        {"503 once, Retry-After a date an hour ahead", B{.failures = 1, .retryAfter = httpDate(now + 1h)}, -1, "", 2,
         kSize, {"", ""}, std::chrono::milliseconds(3500)},
        {"503 once, Retry-After a date past", B{.failures = 1, .retryAfter = httpDate(now - 1h)}, -1, "", 2, kSize,
         {"", ""}},
        {"429 once", B{.failures = 1, .failStatus = 429}, -1, "", 2, kSize, {"", ""}},
        {"404 is not retried", B{.failures = 1, .failStatus = 404}, -1, "indirme 404", 1, 0, {""}},
        {"503 past the budget: the last failure", B{.failures = 1000}, -1, "indirme 503", -1, 0, {}},
        {"more than the manifest announced", B{}, kSize - 1, tooLarge, 1, kSize, {""}},
        {"the manifest's size exactly", B{.cutAfter = kHalf}, kSize, "", 2, kSize,
         {"", "bytes=" + std::to_string(kHalf) + "-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpsServer s;
        test::ArchiveRoute route(body, c.behaviour);
        route.install(s.routes(), "/payload.zip");
        const std::string& expected = c.behaviour.changeTo ? changed : body;
        int retries = 0;
        std::int64_t fetched = -1;
        DownloadOptions options;
        options.retrying = [&](const Error&) { ++retries; };
        options.expectedSize = c.expectedSize;
        options.fetched = &fetched;
        // The server answers by the count of requests, not by time: the
        // waits between attempts only pass time, and pass at once here.
        const test::SteppedClock clock;
        options.clock = &clock;
        auto path = downloadVerified(builtInSettings(), s.url("/payload.zip"), sha256Hex(expected), options);
        if (c.error.empty()) {
            ASSERT_TRUE(path) << path.error().message();
            EXPECT_EQ(test::readText(*path), expected);
            std::remove(path->c_str());
        } else {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error().message(), c.error);
            EXPECT_TRUE(archives().empty());
        }
        if (c.requests > 0) {
            EXPECT_EQ(route.requests(), c.requests);
            EXPECT_EQ(retries, c.requests - 1);
        } else {
            EXPECT_GT(route.requests(), 2);
        }
        EXPECT_LE(route.sent(), c.sentAtMost);
        EXPECT_LE(fetched, route.sent());
        if (!c.rangesAsked.empty()) {
            std::vector<std::string> asked;
            for (const auto& [range, ifRange] : route.rangesAsked()) {
                asked.push_back(range);
                // A range is asked only for the file it continues.
                EXPECT_EQ(ifRange, range.empty() ? "" : "\"v1\"");
            }
            EXPECT_EQ(asked, c.rangesAsked);
        }
        EXPECT_GE(clock.slept(), c.waitedAtLeast) << "the waits between attempts were cut short";
    }
}

// Where the server announces no length, the manifest's size is the total.
TEST_F(DownloadTest, ManifestSizeStandsInForAMissingLength) {
    const std::string body = randomBytes(200 * 1024);
    serveWithoutLength(body);
    DownloadOptions options([this](std::int64_t done, std::int64_t total, double bps) {
        reports.push_back({done, total, bps, Clock::now()});
    });
    options.expectedSize = static_cast<std::int64_t>(body.size());
    auto path = downloadVerified(builtInSettings(), server.url("/payload.zip"), sha256Hex(body), options);
    ASSERT_TRUE(path) << path.error().message();
    ASSERT_FALSE(reports.empty());
    for (const auto& r : reports) EXPECT_EQ(r.total, static_cast<std::int64_t>(body.size()));
}

TEST_F(DownloadTest, UnusableTempDirIsTheFileSystemsError) {
    serve("x");
    const std::string missing = tmp() + "/missing";
    setenv("TMPDIR", missing.c_str(), 1);
    auto path = download(sha256Hex("x"));
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().code() == std::errc::no_such_file_or_directory) << path.error().message();
    EXPECT_NE(path.error().message().find(missing + "/tarvo-payload-"), std::string::npos)
        << path.error().message();
}

TEST_F(DownloadTest, EmptyTmpdirMeansSlashTmp) {
    serve("x");
    setenv("TMPDIR", "", 1);
    auto path = download(sha256Hex("x"));
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_TRUE(path->starts_with("/tmp/tarvo-payload-")) << *path;
    std::remove(path->c_str());
}

}  // namespace
}  // namespace tarvo
