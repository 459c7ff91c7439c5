// Build-time settings of the update service.
//
// The program has no configuration file and no option that changes these:
// they are CMake cache variables (TARVO_MANIFEST_URL, TARVO_PROFILE,
// TARVO_CHANNEL, TARVO_PUBLIC_KEY, TARVO_CA_FILE,
// TARVO_DOWNLOAD_RETRY_SECONDS) compiled into one small
// object, so a test build links the same core with its own values.
#pragma once

#include <chrono>
#include <string_view>

namespace tarvo {

struct Settings {
    std::string_view manifestURL;        // absolute https URL without a query
    std::string_view profile;            // query value "profile"
    std::string_view channel;            // query value "channel"
    std::string_view manifestPublicKey;  // Ed25519 key, 44 chars of standard Base64
    std::string_view caFile;             // CA bundle replacing the system roots; empty: system roots
    // How long an archive download goes on retrying a line that fails without
    // delivering a new byte (download.h).
    std::chrono::seconds downloadRetryBudget{120};
};

// The platform tag: selects the manifest's members ("download_url_<tag>",
// "checksum_<tag>") and is sent as the query value "platform". The payloads
// are published under this tag whatever system the launcher runs on.
inline constexpr std::string_view platform = "mac";

// The values this binary was built with. Thread-safe; never changes.
const Settings& builtInSettings();

}  // namespace tarvo
