// An update service on the port that the test build's settings name, in
// process: a signed manifest for one payload, and the payload. For tests that
// drive the updater or the flow with their built-in settings; such tests run
// alone (SERIAL), since the port is fixed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "https_server.h"

namespace tarvo::test {

// The update service of the test build's settings, with one payload.
class UpdateService {
public:
    static std::string payloadURL() {
        return "https://127.0.0.1:" + std::to_string(TARVO_TEST_PORT) + "/payload.zip";
    }

    UpdateService() : server_(TARVO_TEST_PKI "/server.pem", TARVO_TEST_PKI "/server.key") {
        server_.Get("/api/latest", [this](const httplib::Request&, httplib::Response& res) {
            const int request = ++manifestRequests;
            if (rewrite) rewrite(manifest, request);
            const std::string body = manifest.dump();
            res.set_header("X-Signature-Ed25519", sign(body));
            res.set_content(body, "application/json");
        });
        server_.Get("/payload.zip", [this](const httplib::Request&, httplib::Response& res) {
            ++payloadRequests;
            res.set_content(payload, "application/zip");
        });
        if (!server_.is_valid()) throw std::runtime_error("test server certificate not usable");
        test::reuseAddress(server_);
        // A service of an earlier test may take a moment to let go of the port.
        for (int attempt = 0; !server_.bind_to_port("127.0.0.1", TARVO_TEST_PORT); ++attempt) {
            if (attempt == 300) {
                std::system(("ss -tanp state all '( sport = :" + std::to_string(TARVO_TEST_PORT) + " )'").c_str());
                throw std::runtime_error("port " + std::to_string(TARVO_TEST_PORT) + " taken");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~UpdateService() {
        server_.stop();
        thread_.join();
    }

    // Publishes `archive` as version `version` with its true digest.
    void publish(const std::string& version, const std::string& archive) {
        payload = archive;
        manifest = {{"version", version},
                    {"update_type", "minor"},
                    {"download_url_mac", payloadURL()},
                    {"checksum_mac", sha256Hex(archive)}};
    }

    nlohmann::json manifest;
    // Changes the manifest before request `n` (from 1) is answered, on the
    // server's thread: a service that answers differently from one request to
    // the next (a replay, a roll-back).
    std::function<void(nlohmann::json& manifest, int n)> rewrite;
    std::string payload;
    std::atomic<int> manifestRequests{0}, payloadRequests{0};

private:
    httplib::SSLServer server_;
    std::thread thread_;
};

}  // namespace tarvo::test
