// The HTTP client's session against the loopback HTTPS server: what goes on
// the wire, and what the server sees of it.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "https_server.h"
#include "platform/http.h"
#include "test_support.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// Drains the body in chunks of up to 4096 bytes; a read of zero bytes marks the end, so an empty
// body gives an empty string. A read error is thrown, which fails the running test instead of
// letting a cut-off body be compared.
std::string readAll(HttpBody& body) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = body.read(buf);
        if (!n) throw std::runtime_error(n.error().message());
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

class HttpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // cpp-httplib answers a Range itself, with 206 and Content-Range.
        server.routes().Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
            // The handler runs on the server's side while the test thread calls connections(), so
            // both take the lock around the set.
            std::lock_guard lock(mu);
            ports.insert(req.remote_port);
            // The If-Range row of the range test sends this same value, quotes included; change
            // the two together.
            res.set_header("ETag", "\"e1\"");
            res.set_content(kFile, "application/octet-stream");
        });
    }
    // The CA file is the test PKI's own, which is what lets the client verify the loopback
    // server's certificate. Gzip stays off unless a test asks for it.
    HttpOptions options(bool offerGzip = false) const {
        return HttpOptions{.timeout = 10s, .caFile = TARVO_TEST_PKI "/ca.pem", .offerGzip = offerGzip};
    }
    // Counts distinct client ports since the fixture was set up, not since the last call. Requests
    // sharing a connection come from the same port and the set folds them into one; only /file
    // records ports.
    std::size_t connections() {
        std::lock_guard lock(mu);
        return ports.size();
    }

    // 36 bytes, each different, so a slice shows its own offset: byte 3 is '3', byte 10 is 'a' and
    // byte 30 is 'u'.
    static inline const std::string kFile = "0123456789abcdefghijklmnopqrstuvwxyz";
    test::HttpsServer server;
    std::mutex mu;
    std::set<int> ports;  // the client's ports the server saw: one per connection
};

// Each body is read to its end and dropped before the next get, since a session refuses a second
// request while a response is still held.
TEST_F(HttpSessionTest, RequestsOfASessionShareOneConnection) {
    HttpSession session(options());
    for (int i = 0; i < 3; ++i) {
        auto r = session.get(server.url("/file"));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(readAll(*r->body), kFile);
    }
    EXPECT_EQ(connections(), 1u);
    // Each one-shot request is a client of its own.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(httpGet(server.url("/file"), options()));
    // The count is cumulative: one port from the session and one from each of the two one-shot
    // calls.
    EXPECT_EQ(connections(), 3u);
}

TEST_F(HttpSessionTest, ARangeGivesExactlyTheBytesAsked) {
    const struct {
        const char* name;
        HttpRequest request;
        // An empty string here means that the header must be absent.
        std::string range, ifRange;  // as the server saw them
        int status;
        // Both ends of a range are inclusive, so 3 to 9 is seven bytes, "3456789". Without a last
        // byte the range runs to the end: from 30, the remaining 36 - 30 = 6 bytes, "uvwxyz".
        std::string body;
    } cases[] = {
        {"none", {}, "", "", 200, kFile},
        {"first to last", {.range = ByteRange{.first = 3, .last = 9}}, "bytes=3-9", "", 206, "3456789"},
        {"to the end", {.range = ByteRange{.first = 30}}, "bytes=30-", "", 206, "uvwxyz"},
        {"with If-Range", {.range = ByteRange{.first = 30}, .ifRange = "\"e1\""}, "bytes=30-", "\"e1\"", 206,
         "uvwxyz"},
    };
    HttpSession session(options());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = session.get(server.url("/file"), c.request);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, c.status);
        // The length is that of the part sent, 7 for bytes 3 to 9, not the 36 of the whole file.
        EXPECT_EQ(r->contentLength, static_cast<std::int64_t>(c.body.size()));
        EXPECT_EQ(readAll(*r->body), c.body);
        const auto seen = server.takeRequests();
        // Expecting one request in every round relies on takeRequests handing over the record and
        // leaving it empty for the next row.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].headers.count("Range") ? seen[0].headers.find("Range")->second : "", c.range);
        EXPECT_EQ(seen[0].headers.count("If-Range") ? seen[0].headers.find("If-Range")->second : "", c.ifRange);
    }
}

TEST_F(HttpSessionTest, GzipIsOfferedOnlyWhenAsked) {
    for (const bool offer : {false, true}) {
        SCOPED_TRACE(offer ? "offered" : "not offered");
        // The offer is part of the session's options, so each value needs a session of its own.
        HttpSession session(options(offer));
        auto r = session.get(server.url("/file"));
        ASSERT_TRUE(r) << r.error().message();
        const auto seen = server.takeRequests();
        ASSERT_EQ(seen.size(), 1u);
        // Collects every Accept-Encoding field, so a second field or another coding added by
        // default fails the comparison. When gzip is not offered the field must be missing
        // altogether.
        const auto offered = seen[0].headers.equal_range("Accept-Encoding");
        std::vector<std::string> values;
        for (auto it = offered.first; it != offered.second; ++it) values.push_back(it->second);
        EXPECT_EQ(values, offer ? std::vector<std::string>{"gzip"} : std::vector<std::string>{});
    }
}

// Header fields are the final response's, found whatever the letter case.
TEST_F(HttpSessionTest, HeaderFieldsOfTheFinalResponse) {
    server.routes().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Only-On-The-Redirect", "1");
        // The target is a bare path, so the client has to resolve it against the address it asked
        // first.
        res.set_redirect("/fields");
    });
    server.routes().Get("/fields", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Signature-Ed25519", "sig");
        res.set_header("X-Twice", "first");
        // cpp-httplib adds a field rather than replacing the earlier one, so both go out; the
        // lookup below must return the first.
        res.set_header("X-Twice", "second");
        res.set_header("X-Empty", "");
        res.set_content("x", "application/octet-stream");
    });
    HttpSession session(options());
    auto r = session.get(server.url("/moved"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->header("x-signature-ed25519"), "sig");
    EXPECT_EQ(r->header("X-SIGNATURE-ED25519"), "sig");
    EXPECT_EQ(r->header("X-Twice"), "first");
    // A field present with no value gives an empty string, while a missing one gives nullopt.
    EXPECT_EQ(r->header("X-Empty"), "");
    EXPECT_EQ(r->header("X-Only-On-The-Redirect"), std::nullopt);
    EXPECT_EQ(r->header("X-S\u0131gnature-Ed25519"), std::nullopt);  // dotless ı is not i
}

TEST_F(HttpSessionTest, OneRequestAtATime) {
    HttpSession session(options());
    auto first = session.get(server.url("/file"));
    ASSERT_TRUE(first) << first.error().message();
    // The first response's body is still held, so this get fails at once rather than waiting or
    // disturbing it.
    EXPECT_FALSE(session.get(server.url("/file")));
    // Dropping the body, here without reading it, is what frees the session for the next request.
    first->body.reset();
    auto second = session.get(server.url("/file"));
    ASSERT_TRUE(second) << second.error().message();
    // A response may outlive its session.
    { HttpSession moved = std::move(session); }
    // The session was moved into a block and destroyed there with this body still unread, so the
    // body itself must keep alive whatever it reads from.
    EXPECT_EQ(readAll(*second->body), kFile);
}

}  // namespace
}  // namespace tarvo
