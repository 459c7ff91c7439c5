// A hostile update service on the port of the test build's built-in settings:
// tampered signatures, replayed manifests, long, foreign and downgrading
// redirects, a server that trickles. Whatever it sends, the background updater
// and the first installation download, unpack and swap nothing that the
// publisher did not sign, leave nothing in TMPDIR and let go of the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base64.h"
#include "bgupdate.h"
#include "swap.h"
#include "platform/crypto.h"
#include "datadir.h"
#include "platform/lock.h"
#include "download.h"
#include "flow.h"
#include "platform/fs.h"
#include "https_server.h"
#include "manifest.h"
#include "platform/http.h"
#include "payload_fixture.h"
#include "test_support.h"
#include "update_service.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::exists;
using test::payloadTree;
using test::readText;
using test::readTree;
using test::Tree;
using test::writeText;
using test::writeTree;
using Headers = std::vector<std::pair<std::string, std::string>>;
using test::rawSignature;
using test::sha256Hex;
using test::sign;

std::string base() { return test::UpdateService::url(""); }
// The endpoint's request target: the path with the query of the built-in settings.
const std::string kEndpoint = "/api/latest?profile=base&channel=stable&platform=mac";

// The update service of the built-in settings, answering as a test tells it:
// a reply of the test's own at /api/latest, /bounce redirecting where the test
// says, and /hops/<route>/<n> redirecting n times before answering like
// <route> (the signed manifest, or the payload).
class HostileService : public test::UpdateService {
public:
    HostileService() {
        server().routes().Get(R"(/hops/(manifest|payload)/(\d+))", [this](const httplib::Request& req,
                                                                          httplib::Response& res) {
            const std::string route = req.matches[1];
            const int left = std::stoi(req.matches[2]);
            if (left > 0) return res.set_redirect("/hops/" + route + "/" + std::to_string(left - 1));
            if (route == "manifest") return serveManifest(res);
            servePayload(res);
        });
        // Owned with the route: the server's thread outlives this class's members.
        server().routes().Get("/bounce", [bounce = bounce_](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(bounce->mu);
            res.set_redirect(bounce->target);
        });
    }

    // Publishes `archive` as `version` at `url` (the payload route by default).
    void publish(const std::string& version, const std::string& archive, const std::string& url = "") {
        UpdateService::publish(version, archive);
        if (!url.empty()) manifest["download_url_mac"] = url;
    }
    // The manifest's bytes as the service signs them.
    std::string body() const { return manifest.dump(); }
    // Answers /api/latest with `body` and `headers`, exactly.
    void answer(std::string body, Headers headers) {
        setReply([body = std::move(body), headers = std::move(headers)](const httplib::Request&,
                                                                        httplib::Response& res) {
            for (const auto& [n, v] : headers) res.set_header(n, v);
            res.set_content(body, "application/json");
        });
    }
    // Where /bounce redirects.
    void bounceTo(std::string target) {
        std::lock_guard lock(bounce_->mu);
        bounce_->target = std::move(target);
    }

private:
    struct Bounce {
        std::mutex mu;
        std::string target;
    };
    std::shared_ptr<Bounce> bounce_ = std::make_shared<Bounce>();
};

class HostileServiceTest : public test::SandboxTest {
protected:
    std::string app() const { return data() + "/app"; }
    std::string marker() const { return data() + "/.installed_version"; }

    void SetUp() override {
        SandboxTest::SetUp();
        newZip = zipOf("new");
        service.publish("2.0.0", newZip);
    }
    std::string zipOf(const std::string& tag) {
        const std::string zip = home() + "/" + tag + ".zip";
        test::makePayload(zip, payloadTree(tag));
        return readText(zip);
    }
    // An installed 1.0.0 and a 1.5.0 staged by an earlier run.
    void installedAndStaged() {
        std::filesystem::remove_all(data());
        writeTree(app(), payloadTree("current"));
        writeText(marker(), "1.0.0");
        writeTree(store().pendingDir, payloadTree("staged-before"));
        writeText(store().pendingReady, "1.5.0");
        service.payloadRequests = 0;
        seen();
    }
    // The targets the service saw since the last call.
    std::vector<std::string> seen() { return test::targets(service.server().takeRequests()); }
    void expectNothingChanged() {
        EXPECT_EQ(service.payloadRequests, 0) << "the payload was requested";
        EXPECT_EQ(readTree(store().pendingDir), payloadTree("staged-before"));
        EXPECT_EQ(readText(store().pendingReady), "1.5.0");
        EXPECT_EQ(readTree(app()), payloadTree("current"));
        EXPECT_EQ(readText(marker()), "1.0.0");
        expectCleanExit();
    }
    void expectStaged() {
        EXPECT_EQ(service.payloadRequests, 1);
        EXPECT_EQ(readTree(store().pendingDir), payloadTree("new"));
        EXPECT_EQ(readText(store().pendingReady), "2.0.0");
        EXPECT_EQ(readTree(app()), payloadTree("current"));
        expectCleanExit();
    }
    void expectCleanExit() {
        EXPECT_EQ(test::filesStartingWith(tmp(), ""), std::vector<std::string>{}) << "left in TMPDIR";
        EXPECT_TRUE(tryLock(store().lockFile)) << "the lock was not released";
    }

    HostileService service;
    std::string newZip;
};

TEST_F(HostileServiceTest, TamperedSignaturesStageNothing) {
    const std::string body = service.body();
    const std::string raw = rawSignature(body);
    std::string flipped = body;
    flipped[flipped.find("2.0.0")] ^= 0x01;  // "3.0.0": one bit
    const std::string other = nlohmann::json{{"version", "9.9.9"}, {"download_url_mac", base() + "/payload.zip"},
                                             {"checksum_mac", sha256Hex(newZip)}}
                                  .dump();
    std::string spaced = sign(body), tabbed = spaced;
    spaced.insert(20, " ");
    tabbed.insert(40, "\t");
    struct Case {
        const char* name;
        std::string body;
        Headers headers;
        bool accepted = false;
    };
    const Case cases[] = {
        {"the signed manifest itself (control)", body, {{"X-Signature-Ed25519", sign(body)}}, true},
        {"body with one bit flipped", flipped, {{"X-Signature-Ed25519", sign(body)}}},
        {"another body's signature", body, {{"X-Signature-Ed25519", sign(other)}}},
        {"two headers, the valid one second",
         body,
         {{"X-Signature-Ed25519", sign(other)}, {"X-Signature-Ed25519", sign(body)}}},
        {"Base64 with a blank inside", body, {{"X-Signature-Ed25519", spaced}}},
        {"Base64 with a tab inside", body, {{"X-Signature-Ed25519", tabbed}}},
        {"63-byte signature", body, {{"X-Signature-Ed25519", b64Encode(raw.substr(0, 63), B64Alphabet::urlSafe)}}},
        {"65-byte signature", body, {{"X-Signature-Ed25519", b64Encode(raw + '\0', B64Alphabet::urlSafe)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installedAndStaged();
        service.answer(c.body, c.headers);

        backgroundUpdate(store(), builtInSettings(), "1.0.0");

        if (c.accepted) expectStaged();
        else expectNothingChanged();
    }
}

TEST_F(HostileServiceTest, ReplayedOlderManifestDowngradesNothing) {
    // The service once published 1.5.0; its genuine bytes and signature are
    // kept and sent again after 2.0.0 has been installed.
    const std::string oldZip = zipOf("old");
    service.publish("1.5.0", oldZip);
    const std::string oldBody = service.body(), oldSig = sign(oldBody);

    std::filesystem::remove_all(data());
    writeTree(app(), payloadTree("current"));
    writeText(marker(), "1.0.0");
    service.publish("2.0.0", newZip);
    backgroundUpdate(store(), builtInSettings(), installedVersion(store()));
    applyPendingUpdate(store());
    ASSERT_EQ(installedVersion(store()), "2.0.0");
    service.payloadRequests = 0;

    service.publish("1.5.0", oldZip);  // its payload is still on the server
    service.answer(oldBody, {{"X-Signature-Ed25519", oldSig}});
    backgroundUpdate(store(), builtInSettings(), installedVersion(store()));
    applyPendingUpdate(store());

    EXPECT_EQ(service.payloadRequests, 0);
    EXPECT_EQ(installedVersion(store()), "2.0.0");
    EXPECT_EQ(readTree(app()), payloadTree("new"));
    EXPECT_FALSE(exists(store().pendingDir));
    EXPECT_FALSE(exists(store().pendingReady));
    expectCleanExit();
}

TEST_F(HostileServiceTest, RedirectChainsLongerThanTenAreNotFollowed) {
    struct Case {
        const char* route;
        int hops;
        bool staged;
    } cases[] = {
        {"manifest", 10, true},
        {"manifest", 11, false},
        {"payload", 10, true},
        {"payload", 11, false},
    };
    // What the service sees of one transfer along `hops`: a client that
    // follows ten redirects at most asks for eleven targets at most.
    auto transfer = [](std::vector<std::string> hops) {
        if (hops.size() > 11) hops.resize(11);
        return hops;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " after " + std::to_string(c.hops) + " redirects");
        installedAndStaged();
        const std::string chain = "/hops/" + std::string(c.route) + "/";
        const bool manifestChain = std::string(c.route) == "manifest";
        // The chain from its first target down to /0, the one that answers.
        std::vector<std::string> hops;
        for (int left = manifestChain ? c.hops - 1 : c.hops; left >= 0; --left)
            hops.push_back(chain + std::to_string(left));
        std::vector<std::string> want;
        if (manifestChain) {
            service.publish("2.0.0", newZip);
            service.setReply([&](const httplib::Request&, httplib::Response& res) {
                res.set_redirect(chain + std::to_string(c.hops - 1));
            });
            hops.insert(hops.begin(), kEndpoint);
            want = transfer(hops);
            if (c.staged) want.push_back("/payload.zip");
        } else {
            service.setReply(nullptr);
            service.publish("2.0.0", newZip, base() + chain + std::to_string(c.hops));
            want = transfer(hops);
            want.insert(want.begin(), kEndpoint);
        }

        backgroundUpdate(store(), builtInSettings(), "1.0.0");

        if (c.staged) expectStaged();
        else expectNothingChanged();
        // Every hop in order; the endpoint's query stays with the endpoint.
        EXPECT_EQ(seen(), want);
    }
}

TEST_F(HostileServiceTest, RedirectsToOtherSchemesAreRefused) {
    // A local copy of the published payload: were a file: URL followed, its
    // digest would match and it would be staged.
    const std::string local = home() + "/local-copy.zip";
    writeText(local, newZip);
    const std::string dataURL = "data:application/zip;base64," + b64Encode(newZip);
    const std::string port = std::to_string(TARVO_TEST_PORT);
    // The genuine manifest and payload over plain HTTP: were a redirect from
    // https to http followed, they would be accepted.
    test::HttpServer plain;
    plain.routes().Get("/api/latest", [&](const httplib::Request&, httplib::Response& res) {
        const std::string body = service.body();
        res.set_header("X-Signature-Ed25519", sign(body));
        res.set_content(body, "application/json");
    });
    plain.routes().Get("/payload.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(newZip, "application/zip");
    });
    struct Case {
        const char* name;
        std::string manifestRedirect;  // where /api/latest redirects, if set
        std::string payloadURL;        // download_url_mac, signed
        std::string payloadRedirect;   // where that URL redirects, if set
    };
    const Case cases[] = {
        {"manifest to data:", "data:application/json,{}", "", ""},
        {"manifest to file:", "file://" + local, "", ""},
        {"manifest to http:", plain.url("/api/latest"), "", ""},
        {"payload to file:", "", base() + "/bounce", "file://" + local},
        {"payload to ftp:", "", base() + "/bounce", "ftp://127.0.0.1:" + port + "/payload.zip"},
        {"payload to gopher:", "", base() + "/bounce", "gopher://127.0.0.1:" + port + "/payload.zip"},
        {"payload to data:", "", base() + "/bounce", dataURL},
        {"payload to http:", "", base() + "/bounce", plain.url("/payload.zip")},
        {"download URL itself file:", "", "file://" + local, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installedAndStaged();
        service.publish("2.0.0", newZip, c.payloadURL);
        service.setReply(nullptr);
        if (!c.manifestRedirect.empty()) {
            service.setReply([&](const httplib::Request&, httplib::Response& res) {
                res.set_redirect(c.manifestRedirect);
            });
        }
        service.bounceTo(c.payloadRedirect);

        backgroundUpdate(store(), builtInSettings(), "1.0.0");

        expectNothingChanged();
        EXPECT_EQ(readText(local), newZip);
        // The refused leg is never asked for: the plain server sees nothing.
        std::vector<std::string> want{kEndpoint};
        if (c.payloadURL == base() + "/bounce") want.push_back("/bounce");
        EXPECT_EQ(seen(), want);
        EXPECT_EQ(test::targets(plain.takeRequests()), std::vector<std::string>{});
        if (!c.manifestRedirect.empty()) {
            auto fetched = fetchManifest(builtInSettings());
            ASSERT_FALSE(fetched);
            EXPECT_EQ(fetched.error().code(), TransportFailure::schemeRefused) << fetched.error().message();
        }
        if (!c.payloadURL.empty()) {
            // Refused by the client itself, not only by the status check after it.
            auto fetched = downloadVerified(builtInSettings(), c.payloadURL, sha256Hex(newZip), {});
            ASSERT_FALSE(fetched);
            EXPECT_EQ(fetched.error().code(), TransportFailure::schemeRefused) << fetched.error().message();
        }
    }
}

TEST_F(HostileServiceTest, TricklingManifestTimesOutAndLetsGo) {
    installedAndStaged();
    const std::string body = service.body();
    const std::string sig = sign(body);
    // Captured by value: the server's thread is still trickling when the test's
    // locals are gone.
    service.setReply([body, sig](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Signature-Ed25519", sig);
        // Headers at once, then one byte every 300 ms: the whole body would take
        // far longer than the manifest's 6 seconds.
        res.set_chunked_content_provider("application/json", [body](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= body.size()) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(300ms);
            return sink.write(body.data() + offset, 1);
        });
    });
    const auto start = std::chrono::steady_clock::now();
    backgroundUpdate(store(), builtInSettings(), "1.0.0");
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_GE(took, 5900ms);
    EXPECT_LT(took, 10s);
    expectNothingChanged();
    service.setReply(nullptr);  // the handler refers to this frame
}

TEST_F(HostileServiceTest, FirstInstallationOpensNothingUnsigned) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::string local = home() + "/local-copy.zip";
    writeText(local, newZip);
    const Case cases[] = {
        {"body with one bit flipped",
         [&] {
             std::string b = service.body();
             const std::string sig = sign(b);
             b[b.find("2.0.0")] ^= 0x01;
             service.answer(b, {{"X-Signature-Ed25519", sig}});
         }},
        {"payload redirected to a local file with the right digest",
         [&] {
             service.setReply(nullptr);
             service.publish("2.0.0", newZip, base() + "/bounce");
             service.bounceTo("file://" + local);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        service.payloadRequests = 0;
        c.arrange();
        test::RecordedSplash splash;
        exitCode = 0;

        runFlowThread(splash.flow(store()));  // returns after the fatal stop's five seconds

        EXPECT_EQ(exitCode, 1);
        EXPECT_EQ(splash.view().terminations(), 1);
        EXPECT_EQ(service.payloadRequests, 0);
        EXPECT_FALSE(exists(app()));
        EXPECT_FALSE(exists(app() + ".new"));
        EXPECT_FALSE(exists(marker()));
        expectCleanExit();
    }
    exitCode = 0;
}

}  // namespace
}  // namespace tarvo
