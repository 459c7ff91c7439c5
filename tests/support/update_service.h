// An update service on the port that the test build's settings name, in
// process: a signed manifest for one payload, and the payload. For tests that
// drive the updater or the flow with their built-in settings; such tests run
// alone (SERIAL), since the port is fixed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "https_server.h"

namespace tarvo::test {

// The update service of the test build's settings, with one payload:
// /api/latest answers with `manifest`, signed, and /payload.zip with `payload`.
// The test thread changes the public members between requests only.
class UpdateService {
public:
    // `path` on the service, as the test settings reach it.
    static std::string url(std::string_view path) {
        return "https://127.0.0.1:" + std::to_string(TARVO_TEST_PORT) + std::string(path);
    }
    static std::string payloadURL() { return url("/payload.zip"); }

    UpdateService() : server_(TARVO_TEST_PORT) {
        server_.routes().Get("/api/latest", [this](const httplib::Request& req, httplib::Response& res) {
            const int request = ++manifestRequests;
            std::function<void(const httplib::Request&, httplib::Response&)> reply;
            {
                std::lock_guard lock(mu_);
                reply = reply_;
            }
            if (reply) return reply(req, res);
            if (rewrite) rewrite(manifest, request);
            serveManifest(res);
        });
        server_.routes().Get("/payload.zip", [this](const httplib::Request&, httplib::Response& res) {
            servePayload(res);
        });
    }

    // Publishes `archive` as version `version` with its true digest.
    void publish(const std::string& version, const std::string& archive) {
        payload = archive;
        manifest = {{"version", version},
                    {"update_type", "minor"},
                    {"download_url_mac", payloadURL()},
                    {"checksum_mac", sha256Hex(archive)}};
    }

    // When set, answers /api/latest in place of the signed manifest; may be
    // changed while the server's thread is busy elsewhere. nullptr: the manifest again.
    void setReply(std::function<void(const httplib::Request&, httplib::Response&)> reply) {
        std::lock_guard lock(mu_);
        reply_ = std::move(reply);
    }

    // The server, for routes of a test's own and for the requests it saw.
    HttpsServer& server() { return server_; }

    // The manifest and its signature, as /api/latest sends them.
    void serveManifest(httplib::Response& res) const {
        const std::string body = manifest.dump();
        res.set_header("X-Signature-Ed25519", sign(body));
        res.set_content(body, "application/json");
    }
    // The payload, counted.
    void servePayload(httplib::Response& res) {
        ++payloadRequests;
        res.set_content(payload, "application/zip");
    }

    nlohmann::json manifest;
    // Changes the manifest before request `n` (from 1) is answered, on the
    // server's thread: a service that answers differently from one request to
    // the next (a replay, a roll-back).
    std::function<void(nlohmann::json& manifest, int n)> rewrite;
    std::string payload;
    std::atomic<int> manifestRequests{0}, payloadRequests{0};

private:
    std::mutex mu_;
    std::function<void(const httplib::Request&, httplib::Response&)> reply_;
    // Last: it stops answering before what its routes use is gone.
    HttpsServer server_;
};

}  // namespace tarvo::test
