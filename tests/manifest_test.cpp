// The signed manifest against a real HTTPS server on loopback.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base64.h"
#include "platform/crypto.h"
#include "https_server.h"
#include "manifest.h"
#include "platform/http.h"
#include "test_support.h"

namespace tarvo {
namespace {

// Holds fetchManifest, run against loopback servers, and decodeManifest, run on bare text, to
// exact results: the values read, or the refusal's message or code. A typical test signs a body
// with the test key, registers a handler at the endpoint's path, fetches with settings that trust
// that key and the test CA, then checks the result and often the requests the server recorded. The
// expected order of judgement runs through the tables: transport first, then status, presence of
// the signature header, keys, the signature itself, and JSON last. The later tests skip the
// network and go straight to decoding.
constexpr std::string_view kUnsigned = "manifest imzasız (X-Signature-Ed25519 yok) — reddedildi";
constexpr std::string_view kBadKey = "gömülü pubkey bozuk";
constexpr std::string_view kUndecodable = "imza başlığı çözülemedi: ";
constexpr std::string_view kInvalid = "manifest Ed25519 imzası GEÇERSİZ — tahrif şüphesi, reddedildi";
constexpr std::string_view kBadJson = "manifest JSON bozuk: ";

// Reads the key file once, on the first call, and hands out a reference that stays valid for the
// whole process, so views into it may be kept.
const std::string& publicKey() {
    static const std::string key = [] {
        // The file's text ends in a line break that is not part of the Base64 key, hence the
        // trimming of both CR and LF below.
        std::string k = test::readText(TARVO_TEST_PKI "/signing.pub");
        while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
        return k;
    }();
    return key;
}

using test::rawSignature;
using test::sign;
using Targets = std::vector<std::string>;

// The endpoint's request target: the path with the query of the test settings.
const std::string kEndpoint = "/api/latest?profile=base&channel=stable&platform=mac";

// "accepted <version>", or the error's text.
std::string outcome(const Result<manifest>& m) { return m ? "accepted " + m->version : m.error().message(); }

// One canned response. The members are ordered so that a table row can stop after the headers and
// keep the JSON content type, as in {404, "", {}}.
struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentType = "application/json";
};

class ManifestTest : public ::testing::Test {
protected:
    // Serves `reply` at the endpoint.
    void serve(Reply reply) {
        // The handler keeps its own copy of the reply, since it runs on the server's side long
        // after serve has returned.
        server.routes().Get("/api/latest", [reply](const httplib::Request&, httplib::Response& res) {
            res.status = reply.status;
            for (const auto& [n, v] : reply.headers) res.set_header(n, v);
            res.set_content(reply.body, reply.contentType);
        });
    }
    void serveSigned(std::string body) {
        // The signature has to be taken before the body is moved into the reply.
        const std::string sig = sign(body);
        serve({200, std::move(body), {{"X-Signature-Ed25519", sig}}});
    }

    Settings settings() const { return at(endpoint); }
    // The settings of the service at `url`, trusting the test key.
    Settings at(std::string_view url) const { return Settings{url, "base", "stable", trusted, TARVO_TEST_PKI "/ca.pem"}; }

    test::HttpsServer server;
    // Members are initialised in the order they are declared: the server must exist before its URL
    // can be asked for.
    std::string endpoint = server.url("/api/latest");
    std::string key = publicKey();
    // Holds a view into key, not a copy, so key has to be declared before it and must not be
    // changed afterwards.
    std::array<std::string_view, 1> trusted{key};
};

TEST_F(ManifestTest, AcceptsSignedManifestAndReadsItsMembers) {
    serveSigned(R"({"version":"1.4.2","update_type":"full","download_url_mac":"https://cdn/p.zip",)"
                R"("checksum_mac":"ABCDEF","min_version":"1.2.0","download_url_win":"x","extra":[1,2]})");
    auto m = fetchManifest(settings());
    ASSERT_TRUE(m) << m.error().message();
    // One request and no more, with the profile, channel and platform of the settings put into the
    // query.
    EXPECT_EQ(test::targets(server.takeRequests()), Targets{kEndpoint});
    EXPECT_EQ(m->version, "1.4.2");
    EXPECT_EQ(m->updateType, "full");
    EXPECT_EQ(m->minVersion, "1.2.0");
    EXPECT_EQ(m->downloadURL(), "https://cdn/p.zip");
    // The checksum comes back in the letter case in which it was sent; reading it does not fold
    // it.
    EXPECT_EQ(m->checksum(), "ABCDEF");
    ASSERT_TRUE(m->fields);
    // Another platform's archive is carried, never taken for this build's.
    EXPECT_EQ(m->fields->at("download_url_win"), "x");
    EXPECT_EQ(m->fields->at("extra").size(), 2u);
}

// While the publisher changes keys, launchers trust the outgoing and the
// incoming one; a manifest signed by either is taken, by any other key not.
TEST_F(ManifestTest, AnyTrustedKeyWillDoAndNoneRefusesAll) {
    // Both key pairs are made afresh on each run. The stranger's is never put in a trusted list,
    // so its signature is well formed and yet has to fail.
    auto incomingPem = ed25519GenerateKeyPem(), strangerPem = ed25519GenerateKeyPem();
    ASSERT_TRUE(incomingPem && strangerPem);
    auto incomingRaw = ed25519PublicKeyFromPem(*incomingPem);
    ASSERT_TRUE(incomingRaw);
    // Trusted keys are given as Base64 of the raw public key, the form publicKey() has too, so the
    // PEM is unpacked first.
    const std::string incoming = b64Encode(*incomingRaw);
    const std::string body = R"({"version":"1.0.0"})";
    // A failure to sign gives an empty header. No row expects the message for an unsigned
    // manifest, so such a failure cannot pass for the outcome a row waits for.
    auto signedWith = [&](const std::string& pem) {
        auto sig = ed25519Sign(pem, body);
        return sig ? b64Encode(*sig, B64Alphabet::urlSafe, B64Padding::forbidden) : std::string();
    };
    struct Case {
        const char* name;
        // Views of key and incoming, which both outlive the table.
        std::vector<std::string_view> trusted;
        std::string signature;
        std::string outcome;
    };
    // The first three rows show that the position in the list does not matter. The last two show
    // that the list is judged as a whole: an empty one is reported like a broken key, and one
    // damaged entry refuses the manifest even though the key beside it made the signature. "AAAA"
    // is valid Base64 but holds only 3 bytes, where a key needs 32.
    const Case cases[] = {
        {"outgoing key", {key, incoming}, sign(body), "accepted 1.0.0"},
        {"incoming key", {key, incoming}, signedWith(*incomingPem), "accepted 1.0.0"},
        {"incoming key listed first", {incoming, key}, sign(body), "accepted 1.0.0"},
        {"a third key", {key, incoming}, signedWith(*strangerPem), std::string(kInvalid)},
        {"no key at all", {}, sign(body), std::string(kBadKey)},
        {"a damaged key beside the signer's", {key, "AAAA"}, sign(body), std::string(kBadKey)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpsServer s;
        s.routes().Get("/api/latest", [&](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Signature-Ed25519", c.signature);
            res.set_content(body, "application/json");
        });
        const std::string url = s.url("/api/latest");
        // Built by hand instead of through at(), because the fixture's settings trust only the one
        // test key.
        EXPECT_EQ(outcome(fetchManifest(Settings{url, "base", "stable", c.trusted, TARVO_TEST_PKI "/ca.pem"})),
                  c.outcome);
    }
}

TEST_F(ManifestTest, SignedNullIsAnObjectWithoutMembers) {
    // JSON null is the one value other than an object that is accepted; a signed array or string
    // is refused in the table of bad responses.
    serveSigned("null");
    auto m = fetchManifest(settings());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->version, "");
    EXPECT_EQ(m->updateType, "");
    EXPECT_EQ(m->downloadURL(), "");
    // Callers may look members up in fields without a check for null: it is an empty object here,
    // not the JSON null that was sent.
    ASSERT_TRUE(m->fields);
    EXPECT_TRUE(m->fields->is_object());
    EXPECT_TRUE(m->fields->empty());
}

TEST_F(ManifestTest, MembersOfAnotherTypeReadEmptyAndTheLaterDuplicateCounts) {
    // Covers three rules at once. A value that is not a string reads as "" without refusing the
    // manifest. Names compare with their letter case, so "Version":"9" is not taken. Of the three
    // "version" members the last counts, so 1.4 and "first" give way to "2.0.0". The space and
    // line break after the object are signed with it and do no harm to the parsing.
    serveSigned(R"({"version":1.4,"update_type":null,"download_url_mac":["u"],"checksum_mac":{"a":"b"},)"
                R"("min_version":true,"Version":"9","version":"first","version":"2.0.0"} )" "\n");
    auto m = fetchManifest(settings());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->version, "2.0.0");
    EXPECT_EQ(m->updateType, "");
    EXPECT_EQ(m->minVersion, "");
    EXPECT_EQ(m->downloadURL(), "");
    EXPECT_EQ(m->checksum(), "");
}

TEST_F(ManifestTest, NumberVersionReadsEmpty) {
    // The manifest is still accepted, unlike one with a wrongly typed size_mac or serial, which is
    // refused.
    serveSigned(R"({"version":123})");
    auto m = fetchManifest(settings());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->version, "");
}

// Every way a response can be refused, with the exact message.
TEST_F(ManifestTest, RefusesEveryBadResponseWithItsMessage) {
    const std::string body = R"({"version":"1.0.0"})";
    const std::string good = sign(body);
    const std::string raw = rawSignature(body);
    // The space and the exclamation mark are in neither Base64 alphabet, so this fails at
    // decoding, whereas shortKey decodes and fails on its length.
    const std::string damagedKey = "not base64!";
    const std::string shortKey = b64Encode(std::string(31, 'k'));  // valid Base64, 31 bytes
    // The same signature in the standard alphabet: find a body whose signature
    // needs "+" or "/" there.
    std::string stdBody, stdSig;
    // Ends quickly: a signature has 86 significant characters, and only about one in fifteen has
    // neither "+" nor "/". Body and signature are kept as a pair, so the row that uses them fails
    // on the alphabet alone and not on a mismatch.
    for (int i = 0; stdSig.empty(); ++i) {
        std::string b = R"({"n":)" + std::to_string(i) + "}";
        std::string s = b64Encode(rawSignature(b), B64Alphabet::standard, B64Padding::required);
        if (s.find_first_of("+/") != std::string::npos) stdBody = b, stdSig = s;
    }
    auto signedReply = [](std::string b) {
        // Signed first, because the next line moves the body away.
        const std::string s = sign(b);
        return Reply{200, std::move(b), {{"X-Signature-Ed25519", s}}};
    };
    // One response and the key trusted for it, with the refusal that must come out.
    struct Case {
        const char* name;
        Reply reply;
        std::string key;
        std::string message;  // exact; for "%w" rows the prefix
        // True when the error wraps another. Its text is then `message` followed by the cause's
        // own text, and the cause can be reached.
        bool wrapped = false;
        const char* cause = nullptr;  // of a "%w" row, exact; nullptr: the parser's own
    };
    // Rows with two faults fix the order of the checks. A 404 with a damaged key reports the
    // status, and so does a 500 with a valid signature; a missing header beside a damaged key
    // reports the header; a damaged key beside an undecodable header reports the key. Signatures
    // of 63 and 65 bytes are valid Base64, so they pass the decoding and get the message of a
    // failed verification. An empty header counts as a missing one.
    const Case cases[] = {
        {"404 with a body", {404, "no such profile", {}}, key, "sunucu 404: no such profile"},
        {"404 empty, no header, damaged key", {404, "", {}}, damagedKey, "sunucu 404: "},
        {"500 with a valid signature", {500, body, {{"X-Signature-Ed25519", good}}}, key, "sunucu 500: " + body},
        {"body kept as it stands", {503, "  line one\nline two\n", {}}, key, "sunucu 503:   line one\nline two\n"},
        // An error page goes into the event log and the status tool: its
        // first 512 bytes say what it is, cut where a character begins.
        {"an error page of a megabyte", {404, std::string(1 << 20, 'x'), {}}, key,
         "sunucu 404: " + std::string(512, 'x') + "…"},
        {"an error page of two-byte characters", {404, "x" + [] {
                                                      std::string s;
                                                      for (int i = 0; i < 1000; ++i) s += "ş";
                                                      return s;
                                                  }(), {}},
         key, "sunucu 404: x" + [] {
             std::string s;
             // 255 characters of two bytes after the one-byte "x" make 511 bytes. A 256th would
             // end at byte 513, past the limit of 512, so the cut falls one byte short instead of
             // splitting it.
             for (int i = 0; i < 255; ++i) s += "ş";
             return s;
         }() + "…"},
        {"no signature header", {200, body, {}}, key, std::string(kUnsigned)},
        {"no header and a damaged key", {200, body, {}}, damagedKey, std::string(kUnsigned)},
        {"empty signature header", {200, body, {{"X-Signature-Ed25519", ""}}}, key, std::string(kUnsigned)},
        {"key not Base64", {200, body, {{"X-Signature-Ed25519", good}}}, damagedKey, std::string(kBadKey)},
        {"key of 31 bytes", {200, body, {{"X-Signature-Ed25519", good}}}, shortKey, std::string(kBadKey)},
        {"key empty", {200, body, {{"X-Signature-Ed25519", good}}}, "", std::string(kBadKey)},
        {"key damaged, header undecodable", {200, body, {{"X-Signature-Ed25519", "!!"}}}, damagedKey,
         std::string(kBadKey)},
        {"standard alphabet", {200, stdBody, {{"X-Signature-Ed25519", stdSig}}}, key, std::string(kUndecodable), true},
        {"not Base64 at all", {200, body, {{"X-Signature-Ed25519", "***"}}}, key, std::string(kUndecodable), true},
        {"length 4n+1", {200, body, {{"X-Signature-Ed25519", good + "AAA"}}}, key, std::string(kUndecodable), true},
        {"63 bytes", {200, body, {{"X-Signature-Ed25519", b64Encode(raw.substr(0, 63), B64Alphabet::urlSafe)}}},
         key, std::string(kInvalid)},
        {"65 bytes", {200, body, {{"X-Signature-Ed25519", b64Encode(raw + 'x', B64Alphabet::urlSafe)}}}, key,
         std::string(kInvalid)},
        {"body one byte off", {200, R"({"version":"1.0.1"})", {{"X-Signature-Ed25519", good}}}, key,
         std::string(kInvalid)},
        {"white space added", {200, body + " ", {{"X-Signature-Ed25519", good}}}, key, std::string(kInvalid)},
        {"other key", {200, body, {{"X-Signature-Ed25519", good}}}, b64Encode(std::string(32, '\x01')),
         std::string(kInvalid)},
        {"signed, not JSON", signedReply("{\"version\":"), key, std::string(kBadJson), true},
        {"signed array", signedReply("[1,2]"), key, std::string(kBadJson), true,
         "manifest bir JSON nesnesi değil (dizi)"},
        {"signed string", signedReply("\"1.0.0\""), key, std::string(kBadJson), true,
         "manifest bir JSON nesnesi değil (metin)"},
        {"signed, text after the value", signedReply("{} {}"), key, std::string(kBadJson), true},
        {"signed empty body", signedReply(""), key, std::string(kBadJson), true},
        {"signed, a string that never ends", signedReply("{\"version\":\"" + std::string(1 << 19, '1')), key,
         std::string(kBadJson), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpsServer s;
        s.routes().Get("/api/latest", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.reply.status;
            for (const auto& [n, v] : c.reply.headers) res.set_header(n, v);
            res.set_content(c.reply.body, c.reply.contentType);
        });
        const std::string url = s.url("/api/latest");
        // A list of one key for each row; the array has to live until the fetch has returned.
        const std::string_view keys[] = {c.key};
        auto m = fetchManifest(Settings{url, "base", "stable", keys, TARVO_TEST_PKI "/ca.pem"});
        ASSERT_FALSE(m);
        // A refused status gives at most 12 bytes of prefix, 512 of body and 3 for the ellipsis,
        // 527 in all. The limit matters just as much for the JSON rows: the parser's message may
        // quote what it read last, and in the row with the unfinished string that is half a
        // mebibyte.
        EXPECT_LE(m.error().message().size(), 1024u) << "the body went whole into the error";
        if (c.wrapped) {
            EXPECT_TRUE(m.error().message().starts_with(c.message)) << m.error().message();
            ASSERT_NE(m.error().cause(), nullptr);
            // The cause's text is appended exactly once and unchanged, with nothing between it and
            // the prefix.
            EXPECT_EQ(m.error().message(), c.message + m.error().cause()->message());
            EXPECT_FALSE(m.error().cause()->message().empty());
            // The text is compared only where the row gives one; otherwise it is enough that the
            // cause says something.
            if (c.cause) {
                EXPECT_EQ(m.error().cause()->message(), c.cause);
            }
        } else {
            EXPECT_EQ(m.error().message(), c.message);
            // A plain refusal has nothing beneath it, so a caller that walks the causes stops
            // here.
            EXPECT_EQ(m.error().cause(), nullptr);
        }
        // The signature's refusals by their code, as the event log tells
        // them apart; the service's and the JSON's failures are none.
        const bool signature = c.message == kUnsigned || c.message == kBadKey || c.message == kUndecodable ||
                               c.message == kInvalid;
        EXPECT_EQ(signatureRefused(m.error()), signature) << m.error().message();
    }
}

TEST_F(ManifestTest, SignatureHeaderInAnyLetterCaseAndEveryPaddingForm) {
    const std::string body = R"({"version":"3.0.0"})";
    const std::string raw = rawSignature(body);
    const std::string unpadded = b64Encode(raw, B64Alphabet::urlSafe, B64Padding::forbidden);
    const std::string padded = b64Encode(raw, B64Alphabet::urlSafe, B64Padding::required);
    ASSERT_NE(unpadded, padded);  // 64 bytes leave a remainder: "==" is needed
    // The 64 bytes are 21 groups of three and one byte over, so the forms have 86 characters
    // without padding, 88 with "==" and 87 in the last row. That single "=" is neither complete
    // nor absent, and is still accepted.
    const std::pair<std::string, std::string> cases[] = {
        {"x-signature-ed25519", unpadded},
        {"X-SIGNATURE-ED25519", padded},
        {"X-Signature-Ed25519", unpadded + "="},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name + ": " + value);
        test::HttpsServer s;
        s.routes().Get("/api/latest", [&](const httplib::Request&, httplib::Response& res) {
            // The header's name goes out spelled as in the row, so the lookup in the client has to
            // ignore letter case.
            res.set_header(name, value);
            res.set_content(body, "application/json");
        });
        auto m = fetchManifest(at(s.url("/api/latest")));
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ(m->version, "3.0.0");
    }
}

TEST_F(ManifestTest, FirstSignatureHeaderCounts) {
    const std::string body = R"({"version":"3.0.0"})";
    // set_header adds a header and does not replace an earlier one, so both go out. The good one
    // comes first and the damaged one after it is never judged.
    serve({200, body, {{"X-Signature-Ed25519", sign(body)}, {"x-signature-ed25519", "***"}}});
    auto m = fetchManifest(settings());
    ASSERT_TRUE(m) << m.error().message();

    // The same two values the other way round, on a server of its own, since the fixture's route
    // already answers with the good one first.
    test::HttpsServer other;
    other.routes().Get("/api/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Signature-Ed25519", "***");
        res.set_header("X-Signature-Ed25519", sign(body));
        res.set_content(body, "application/json");
    });
    auto refused =
        fetchManifest(at(other.url("/api/latest")));
    ASSERT_FALSE(refused);
    // The valid signature further down is not tried once the first has failed.
    EXPECT_TRUE(refused.error().message().starts_with(kUndecodable)) << refused.error().message();
}

TEST_F(ManifestTest, FollowsRedirectsAndJudgesTheFinalResponse) {
    const std::string body = R"({"version":"5.0.0"})";
    // The redirects name a path without a host, so the client has to resolve them against the URL
    // it has just asked.
    server.routes().Get("/api/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/hop");
    });
    server.routes().Get("/hop", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/final?x=1");
    });
    server.routes().Get("/final", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Signature-Ed25519", sign(body));
        res.set_content(body, "application/json");
    });
    auto m = fetchManifest(settings());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->version, "5.0.0");
    // Every hop in order, each a GET that offers gzip. The endpoint's query
    // stays with the endpoint; a hop asks for exactly what its Location names.
    const auto seen = server.takeRequests();
    EXPECT_EQ(test::targets(seen), (Targets{kEndpoint, "/hop", "/final?x=1"}));
    for (const auto& r : seen) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(r.method, "GET");
        const auto offered = r.headers.equal_range("accept-encoding");  // names compare without case
        // Exactly one header: a client that added its own beside the program's would show two.
        ASSERT_EQ(std::distance(offered.first, offered.second), 1);
        EXPECT_EQ(offered.first->second, "gzip");
    }
}

TEST_F(ManifestTest, SignatureOnTheRedirectOnlyIsNotEnough) {
    const std::string body = R"({"version":"5.0.0"})";
    server.routes().Get("/api/latest", [&](const httplib::Request&, httplib::Response& res) {
        // This signature is valid for the body that /final sends. A client that pooled the headers
        // of all hops would therefore accept the manifest; only the headers of the last response
        // may count.
        res.set_header("X-Signature-Ed25519", sign(body));
        res.set_redirect("/final");
    });
    server.routes().Get("/final", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    auto m = fetchManifest(settings());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), kUnsigned);
    // The redirect was followed to its end, so the refusal comes from judging the final response
    // and not from stopping early.
    EXPECT_EQ(test::targets(server.takeRequests()), (Targets{kEndpoint, "/final"}));
}

TEST_F(ManifestTest, RedirectToAnotherSchemeIsRefused) {
    // Targets outside HTTP altogether. Following the first would read a local file in place of a
    // response.
    for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        SCOPED_TRACE(target);
        test::HttpsServer s;
        s.routes().Get("/api/latest", [&](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(target);
        });
        auto m = fetchManifest(at(s.url("/api/latest")));
        ASSERT_FALSE(m);
        // The client's own error: not a status, not a signature complaint.
        EXPECT_FALSE(m.error().message().starts_with("sunucu")) << m.error().message();
        // Had the redirect itself been taken for the final response, the complaint would be about
        // its status or its missing signature.
        EXPECT_NE(m.error().message(), kUnsigned);
        EXPECT_EQ(m.error().code(), TransportFailure::schemeRefused) << m.error().message();
        // Nothing but the endpoint was asked for on this server.
        EXPECT_EQ(test::targets(s.takeRequests()), Targets{kEndpoint});
    }
}

// A redirect may keep the scheme or go from http to https, never from https
// to http: on a plain leg anyone on the path could answer with an old signed
// manifest.
TEST_F(ManifestTest, RedirectsNeverLeaveHttps) {
    const std::string body = R"({"version":"5.0.0"})";
    test::HttpServer plain;
    // Both servers get the same three routes, so the rows differ only in the scheme they start
    // from and the scheme they are sent to.
    for (httplib::Server* s : {&server.routes(), &plain.routes()}) {
        s->Get("/signed", [&](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Signature-Ed25519", test::sign(body));
            res.set_content(body, "application/json");
        });
    }
    for (httplib::Server* s : {&server.routes(), &plain.routes()}) {
        s->Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
            // An absolute URL, unlike the redirects of the earlier tests: the scheme and the port
            // change with it.
            res.set_redirect(server.url("/signed"));
        });
        s->Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(plain.url("/signed"));
        });
    }
    // From the "?" on. The settings add this query to whatever endpoint they are given, so it
    // appears on the first request of each row and not on the redirect's target.
    const std::string query = kEndpoint.substr(kEndpoint.find('?'));
    const struct {
        const char* name;
        std::string url;  // the endpoint, which redirects once
        bool followed;
        // An empty list is a claim too: that server must not have been contacted at all.
        Targets https, http;  // what each server saw, in order
    } cases[] = {
        {"https to https", server.url("/to-https"), true, {"/to-https" + query, "/signed"}, {}},
        {"http to https", plain.url("/to-https"), true, {"/signed"}, {"/to-https" + query}},
        {"http to http", plain.url("/to-http"), true, {}, {"/to-http" + query, "/signed"}},
        // The plain leg is refused before it is asked for.
        {"https to http", server.url("/to-http"), false, {"/to-http" + query}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = fetchManifest(at(c.url));
        if (c.followed) {
            EXPECT_EQ(outcome(m), "accepted 5.0.0");
        } else {
            // The client's own error, as for every refused redirect.
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().code(), TransportFailure::schemeRefused) << m.error().message();
        }
        // Both servers serve all four rows. The comparison relies on takeRequests handing the
        // recorded requests over, so that a row does not see those of the row before it.
        EXPECT_EQ(test::targets(server.takeRequests()), c.https);
        EXPECT_EQ(test::targets(plain.takeRequests()), c.http);
    }
}

TEST_F(ManifestTest, TooManyRedirectsFail) {
    server.routes().Get("/api/latest", [](const httplib::Request&, httplib::Response& res) {
        // Redirects to itself without the query, which makes the first request distinguishable
        // from those that follow.
        res.set_redirect("/api/latest");
    });
    auto m = fetchManifest(settings());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code(), TransportFailure::tooManyRedirects) << m.error().message();
    // The endpoint with its query, then ten redirects to the bare path followed;
    // the eleventh is not.
    Targets loop{kEndpoint};
    loop.resize(11, "/api/latest");
    EXPECT_EQ(test::targets(server.takeRequests()), loop);
}

TEST_F(ManifestTest, GzipCodedManifestIsVerifiedOverTheDecodedBytes) {
    const std::string body = R"({"version":"6.1.0","padding":")" + std::string(2000, 'z') + "\"}";
    // The signature is made over the plain text while the gzip form travels, so verifying the
    // bytes as received would fail. The content type is one that cpp-httplib does not compress by
    // itself; otherwise the body would be coded twice.
    serve({200, test::gzip(body), {{"X-Signature-Ed25519", sign(body)}, {"Content-Encoding", "gzip"}},
           "application/octet-stream"});
    auto m = fetchManifest(settings());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->version, "6.1.0");
}

// Linux gives ru_maxrss in KiB. It is the highest value so far for the whole process, the test's
// own server included, and it never falls: the difference of two readings shows only growth beyond
// every earlier peak.
long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A manifest is a few KiB. A body past 1 MiB is refused once its first byte
// past the limit is in, however it comes: announced, endless or as a small
// gzip body that decodes to far more. Memory stays bounded meanwhile.
TEST_F(ManifestTest, BodyPastOneMebibyteIsRefused) {
    constexpr std::size_t kLimit = 1u << 20;
    const std::string tooLarge = "manifest çok büyük (en çok 1048576 bayt)";
    // Builds a valid manifest of exactly n bytes. The frame with empty padding has 32 bytes, so
    // for 1048576 it adds 1048544 times "z". n must not be smaller than the frame, or the unsigned
    // subtraction wraps around.
    auto ofSize = [](std::size_t n) {
        const std::string frame = R"({"version":"7.0.0","padding":""})";
        return R"({"version":"7.0.0","padding":")" + std::string(n - frame.size(), 'z') + "\"}";
    };
    const std::string atLimit = ofSize(kLimit), pastLimit = ofSize(kLimit + 1);
    // Kept in its compressed form, so that the test itself does not hold the decoded bytes and
    // raise the peak that is measured.
    const std::string bomb = test::gzipRepeated(std::string(1u << 20, ' '), 256);  // 256 MiB decoded
    // Spaces are legal before a JSON value, so the content alone gives a parser no reason to stop
    // early.
    const std::string piece(64 * 1024, ' ');
    using Handler = std::function<void(httplib::Response&)>;
    const struct {
        const char* name;
        // Writes the whole response, headers included, because the rows differ in the way they
        // send the body and not just in its text.
        Handler reply;
        bool accepted;
    } cases[] = {
        {"signed, exactly 1 MiB",
         [&](httplib::Response& res) {
             res.set_header("X-Signature-Ed25519", sign(atLimit));
             res.set_content(atLimit, "application/json");
         },
         true},
        {"signed, one byte more",
         [&](httplib::Response& res) {
             // The signature is valid and the JSON is sound, so the size is the only thing that
             // can refuse this one.
             res.set_header("X-Signature-Ed25519", sign(pastLimit));
             res.set_content(pastLimit, "application/json");
         },
         false},
        {"endless",
         [&](httplib::Response& res) {
             // Plain on the wire: a type that cpp-httplib does not compress.
             // Captured by value: the server's thread may still be writing
             // after this frame is gone.
             res.set_chunked_content_provider("application/octet-stream",
                                              [piece](std::size_t, httplib::DataSink& sink) {
                                                  // The provider never calls done, so the body has no
                                                  // end of its own: it goes on until a write fails
                                                  // because the client has hung up.
                                                  return sink.write(piece.data(), piece.size());
                                              });
         },
         false},
        {"gzip bomb",
         [&](httplib::Response& res) {
             // Not a type that cpp-httplib would compress once more.
             res.set_header("Content-Encoding", "gzip");
             // Neither this row nor the endless one sends a signature, and both still expect the
             // message about the size: the limit acts while the body is being read, before any
             // header is judged.
             res.set_content(bomb, "application/octet-stream");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpsServer s;
        s.routes().Get("/api/latest", [&](const httplib::Request&, httplib::Response& res) { c.reply(res); });
        // Read after the bodies and the server are set up, so that their memory is not charged to
        // the fetch.
        const long before = peakRssKiB();
        auto m = fetchManifest(at(s.url("/api/latest")));
        // The bound of 32 MiB leaves room for buffers on both sides of the connection, while
        // holding the decoded bomb would take 256 MiB. The attribute is there because nothing uses
        // the value in a build with AddressSanitizer.
        [[maybe_unused]] const long grown = peakRssKiB() - before;
        EXPECT_EQ(outcome(m), c.accepted ? "accepted 7.0.0" : tooLarge);
#if !defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer keeps freed memory in quarantine: the peak means
        // nothing there.
        EXPECT_LT(grown, 32 * 1024) << "KiB more at the peak";
#endif
    }
}

TEST_F(ManifestTest, UntrustedCertificateFails) {
    // Body and signature are good, which leaves the certificate as the only ground for a failure.
    serveSigned(R"({"version":"1.0.0"})");
    Settings s = settings();
    s.caFile = "";  // the system's roots do not know the test CA
    auto m = fetchManifest(s);
    ASSERT_FALSE(m);
    // The connection fails before any response is read, so the error cannot be one about a status.
    EXPECT_FALSE(m.error().message().starts_with("sunucu")) << m.error().message();
}

TEST_F(ManifestTest, BrokenBodyGivesTheReadErrorEvenWithABadStatus) {
    server.routes().Get("/api/latest", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        // The full length of 1000 bytes is announced up front, so the client can tell a body cut
        // short from a complete one.
        res.set_content_provider(1000, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;  // the connection drops after 10 of 1000 bytes
            sink.write("0123456789", 10);
            return true;
        });
    });
    auto m = fetchManifest(settings());
    ASSERT_FALSE(m);
    // The status line with 404 did arrive, but the reading of the body fails first and that error
    // wins: a fragment is not reported as if it were the service's answer.
    EXPECT_FALSE(m.error().message().starts_with("sunucu")) << m.error().message();
}

TEST_F(ManifestTest, ExchangeLongerThanSixSecondsTimesOut) {
    // The frame of 32 bytes and 30 spaces make 62 bytes. At one byte every 300 ms the whole body
    // would take about 18.6 seconds, three times the limit.
    const std::string body = R"({"version":"1.0.0","padding":")" + std::string(30, ' ') + "\"}";
    // Captured by value: the server's thread is still trickling when the test's
    // locals are gone.
    server.routes().Get("/api/latest", [body](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Signature-Ed25519", sign(body));
        // Headers at once, then one byte every 300 ms: only the body is late.
        res.set_chunked_content_provider("application/json", [body](std::size_t offset, httplib::DataSink& sink) {
            // Reached only if the client waits for everything; done then closes the chunked body
            // in the regular way.
            if (offset >= body.size()) {
                sink.done();
                return true;
            }
            // Data keeps coming in small steps, so a limit on silence between two reads would not
            // fire. Only a limit on the exchange as a whole ends this.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return sink.write(body.data() + offset, 1);
        });
    });
    const auto start = std::chrono::steady_clock::now();
    auto m = fetchManifest(settings());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code(), TransportFailure::timedOut) << m.error().message();
    // A little under six seconds, to allow for the clocks of the client and the test not agreeing
    // to the millisecond.
    EXPECT_GE(took, std::chrono::milliseconds(5900));
    // Still below the 18.6 seconds of the full body, so a client that read to the end would be
    // caught here as well.
    EXPECT_LT(took, std::chrono::milliseconds(15000));  // generous: a loaded machine
}

TEST(B64urlDecode, UnpaddedThenPadded) {
    // Padding may be absent, complete or partial: "QQ", "QQ=" and "QQ==" all give "A", while a
    // third "=" is one too many. A length of 4n+1, as in "A" and "AAAAA", leaves a single
    // character of 6 bits, which cannot hold a byte. "-_8" holds the values 62, 63 and 60, the
    // bits of fb ff; "+/8" spells the same bytes in the standard alphabet and is refused. Text
    // after the padding and spaces inside are refused too.
    struct {
        std::string_view text;
        std::optional<std::string_view> bytes;  // nullopt: fails
    } cases[] = {
        {"", ""},
        {"A", std::nullopt},
        {"AAAAA", std::nullopt},
        {"QQ", "A"},
        {"QQ=", "A"},
        {"QQ==", "A"},
        {"QQ===", std::nullopt},
        {"QUI", "AB"},
        {"QUI=", "AB"},
        {"-_8", "\xfb\xff"},
        {"+/8", std::nullopt},
        {"QQ==QQ==", std::nullopt},
        {"Q Q=", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto got = b64urlDecode(c.text);
        // An empty result is a success, distinct from nullopt: the row for "" expects zero bytes
        // and no error.
        if (c.bytes) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.bytes);
        } else {
            EXPECT_FALSE(got);
        }
    }
}

// "size_mac" bounds the download: a value read wrongly would cut a good
// download or let an endless one through, so anything but a whole number of
// bytes refuses the manifest. Other platforms' members are not looked at.
// A manifest of version 1.0.0 with `member` ("name":value, "" none) beside it, decoded.
Result<manifest> decodeWithMember(const char* member) {
    std::string body = R"({"version":"1.0.0")";
    // The object is left open until the member has been added, so "" gives {"version":"1.0.0"}
    // with no stray comma.
    if (*member != '\0') body += std::string(",") + member;
    return decodeManifest(body + "}");
}

TEST(ManifestRecord, ArchiveSizeIsAWholeNumberOfBytesOrRefused) {
    constexpr const char* kNotBytes = "size_mac bir bayt sayısı (0 ya da daha büyük bir tam sayı) değil";
    const struct {
        const char* member;  // "" none
        // -1 is what archiveSize holds when no size is given, which keeps it apart from a stated
        // 0.
        std::int64_t size;   // -2: refused, with kNotBytes
    } cases[] = {
        {"", -1},
        {R"("size_mac":0)", 0},
        {R"("size_mac":536870912000)", 536870912000},
        {R"("size_mac":9223372036854775807)", INT64_MAX},
        {R"("size_mac":9223372036854775808)", -2},
        {R"("size_mac":-1)", -2},
        {R"("size_mac":1.5)", -2},
        {R"("size_mac":1e3)", -2},
        {R"("size_mac":"100")", -2},
        {R"("size_mac":null)", -2},
        {R"("size_win":"x")", -1},
    };
    // The edges are exact. 9223372036854775807 is the largest value the field can hold and is
    // read; one more is refused and not wrapped or rounded. 1e3 is a whole number in value, but an
    // exponent makes the JSON parser store it as floating point, so it is refused like 1.5. null
    // is refused as well and does not count as absent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        auto m = decodeWithMember(c.member);
        if (c.size == -2) {
            ASSERT_FALSE(m);
            // The refusal arrives in the wrapping used for broken JSON, so callers see one kind of
            // decoding error.
            EXPECT_EQ(m.error().message(), std::string(kBadJson) + kNotBytes);
        } else {
            ASSERT_TRUE(m) << m.error().message();
            EXPECT_EQ(m->archiveSize, c.size);
        }
    }
}

// The publisher's members of a release as a whole. One present but malformed
// refuses the whole manifest: a malformed "halted" read as false, or an
// "expires" read as never, would undo what the publisher said.
TEST(ManifestRecord, ThePublishersMembersAreReadStrictlyOrRefused) {
    using namespace std::chrono;
    // Gives a point in time in whole seconds, UTC. The calendar types do not check the date, so
    // the arguments must name a day that exists.
    const auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
        return sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) + seconds(s);
    };
    // 2^53-1 is 9007199254740991, up to which a double represents every whole number exactly. 5.0
    // and 1e3 are refused for the way they are written, not for their value.
    constexpr const char* kBadSerial = "serial 1 ile 2^53-1 arasında bir tam sayı değil";
    // Just this one form is read. Fractions of a second, a numeric offset, a space in place of the
    // "T", hour 24 and a plain number are all refused. 2027-02-29 fits the pattern but is no date,
    // because 2027 is not a leap year.
    constexpr const char* kBadExpires = "expires bir zaman (YYYY-MM-DDTHH:MM:SSZ) değil";
    // Both ends are included: 8760 hours, which are 365 days, are read and 8761 are not. A rollout
    // without its start or its hours gets a different message, since there is no value to complain
    // about.
    constexpr const char* kBadHours = "rollout.hours 1 ile 8760 arasında bir tam sayı değil";
    // Only the JSON literals count: "false" in quotes, 0 and null are refused and not converted.
    constexpr const char* kBadHalted = "halted true ya da false değil";
    // The digest must be 64 hexadecimal digits in lower case, so one with the letters A to F in
    // capitals is refused. The offset may be 0 or more, the length must be at least 1, and all
    // three members have to be there.
    constexpr const char* kBadIndex = R"(index_mac {"sha256": hex, "offset": n, "length": n} biçiminde değil)";
    const struct {
        const char* member;  // "" none
        const char* refusal;  // why the manifest is refused, after kBadJson; nullptr: read
        // May be empty, for a row that only has to be read without a refusal.
        std::function<void(const manifest&)> check;
    } cases[] = {
        {"", nullptr,
         [](const manifest& m) {
             // 0 stands for no serial. It cannot be confused with a stated one, because the
             // smallest serial that is read is 1.
             EXPECT_EQ(m.serial, 0);
             EXPECT_FALSE(m.expires);
             EXPECT_FALSE(m.rollout);
             EXPECT_FALSE(m.halted);
         }},
        {R"("serial":1)", nullptr, [](const manifest& m) { EXPECT_EQ(m.serial, 1); }},
        {R"("serial":9007199254740991)", nullptr, [](const manifest& m) { EXPECT_EQ(m.serial, 9007199254740991); }},
        {R"("serial":9007199254740992)", kBadSerial, {}},
        {R"("serial":0)", kBadSerial, {}},
        {R"("serial":-5)", kBadSerial, {}},
        {R"("serial":5.0)", kBadSerial, {}},
        {R"("serial":1e3)", kBadSerial, {}},
        {R"("serial":"5")", kBadSerial, {}},
        {R"("serial":null)", kBadSerial, {}},
        {R"("expires":"2027-02-28T23:59:59Z")", nullptr,
         [&](const manifest& m) { EXPECT_EQ(m.expires, at(2027, 2, 28, 23, 59, 59)); }},
        {R"("expires":"2027-02-29T00:00:00Z")", kBadExpires, {}},
        {R"("expires":"2027-01-01T00:00:00.5Z")", kBadExpires, {}},
        {R"("expires":"2027-01-01T00:00:00+00:00")", kBadExpires, {}},
        {R"("expires":"2027-01-01 00:00:00Z")", kBadExpires, {}},
        {R"("expires":"2027-01-01T24:00:00Z")", kBadExpires, {}},
        {R"("expires":1800000000)", kBadExpires, {}},
        {R"("rollout":{"start":"2027-01-01T00:00:00Z","hours":48})", nullptr,
         [&](const manifest& m) {
             // A failed ASSERT leaves only this lambda, which is enough to keep the next lines
             // from reading an absent rollout.
             ASSERT_TRUE(m.rollout);
             EXPECT_EQ(m.rollout->start, at(2027, 1, 1, 0, 0, 0));
             EXPECT_EQ(m.rollout->hours, 48);
         }},
        {R"("rollout":{"start":"2027-01-01T00:00:00Z","hours":8760})", nullptr, {}},
        {R"("rollout":{"start":"2027-01-01T00:00:00Z","hours":8761})", kBadHours, {}},
        {R"("rollout":{"start":"2027-01-01T00:00:00Z","hours":0})", kBadHours, {}},
        {R"("rollout":{"start":"2027-01-01T00:00:00Z","hours":1.5})", kBadHours, {}},
        {R"("rollout":{"start":"2027-01-01T00:00:00Z"})", "rollout start ve hours içermeli", {}},
        {R"("rollout":{"hours":4})", "rollout start ve hours içermeli", {}},
        {R"("rollout":{"start":"yesterday","hours":4})", "rollout.start bir zaman (YYYY-MM-DDTHH:MM:SSZ) değil", {}},
        {R"("rollout":true)", "rollout bir nesne değil", {}},
        {R"("halted":true)", nullptr, [](const manifest& m) { EXPECT_TRUE(m.halted); }},
        {R"("halted":false)", nullptr, [](const manifest& m) { EXPECT_FALSE(m.halted); }},
        {R"("halted":"false")", kBadHalted, {}},
        {R"("halted":0)", kBadHalted, {}},
        {R"("halted":null)", kBadHalted, {}},
        {R"("index_mac":{"sha256":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","offset":7,"length":9})",
         nullptr,
         [](const manifest& m) {
             // Only the member for this build's platform fills the index: the row after this one
             // carries a malformed index_other, which neither fills it nor refuses the manifest.
             ASSERT_TRUE(m.index);
             EXPECT_EQ(m.index->sha256, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
             EXPECT_EQ(m.index->offset, 7);
             EXPECT_EQ(m.index->length, 9);
         }},
        {R"("index_other":{"sha256":"x","offset":-1})", nullptr, [](const manifest& m) { EXPECT_FALSE(m.index); }},
        {R"("index_mac":{"sha256":"00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff","offset":7,"length":9})",
         kBadIndex, {}},
        {R"("index_mac":{"sha256":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","offset":-1,"length":9})",
         kBadIndex, {}},
        {R"("index_mac":{"sha256":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","offset":7,"length":0})",
         kBadIndex, {}},
        {R"("index_mac":{"sha256":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","offset":7})", kBadIndex, {}},
        {R"("index_mac":"00112233")", kBadIndex, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        auto m = decodeWithMember(c.member);
        if (c.refusal) {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().message(), std::string(kBadJson) + c.refusal);
        } else {
            ASSERT_TRUE(m) << m.error().message();
            // Calling an empty std::function would throw, hence the test before the call.
            if (c.check) c.check(*m);
        }
    }
}

TEST(ManifestRecord, StrOfEveryJsonKind) {
    // One member for each kind of JSON value, and an empty string beside them, which gives the
    // same result as a value of the wrong kind.
    const auto doc = nlohmann::json::parse(R"({"s":"t","n":1,"b":true,"z":null,"a":["x"],"o":{"k":"v"},"e":""})");
    EXPECT_EQ(str(&doc.at("s")), "t");
    EXPECT_EQ(str(&doc.at("e")), "");
    for (const char* k : {"n", "b", "z", "a", "o"}) EXPECT_EQ(str(&doc.at(k)), "") << k;
    // A null pointer stands for a member that is not there, so a lookup that found nothing can be
    // passed on without a check.
    EXPECT_EQ(str(nullptr), "");
    // A manifest that was never decoded answers like one without members, so the accessors need no
    // decoding first.
    manifest empty;
    EXPECT_EQ(empty.downloadURL(), "");
    EXPECT_EQ(empty.checksum(), "");
}

}  // namespace
}  // namespace tarvo
