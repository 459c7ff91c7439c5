// Build-time settings of the update service.
//
// The program has no configuration file and no option that changes these:
// they are CMake cache variables (TARVO_MANIFEST_URL, TARVO_PROFILE,
// TARVO_CHANNEL, TARVO_PUBLIC_KEY, TARVO_CA_FILE,
// TARVO_DOWNLOAD_RETRY_SECONDS) compiled into one small
// object, so a test build links the same core with its own values.
// TARVO_PUBLIC_KEY is a list; cmake/trusted_keys.cmake checks every item.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

namespace tarvo {

struct ProxyPlan;  // network_route.h

struct Settings {
    std::string_view manifestURL;        // absolute https URL without a query
    std::string_view profile;            // query value "profile"
    std::string_view channel;            // query value "channel"
    // The trusted Ed25519 keys, each 44 chars of standard Base64: a manifest
    // is accepted when its signature holds under any of them. More than one
    // while the publisher replaces the signing key; none refuses every manifest.
    std::span<const std::string_view> manifestPublicKey;
    std::string_view caFile;             // CA bundle replacing the system roots; empty: system roots
    // How long the requests for an archive go on retrying a line that fails
    // without delivering a new byte (ranged_request.h).
    std::chrono::seconds downloadRetryBudget{120};
    // The proxies this process's requests take (network_route.h); none: the
    // environment's, as libcurl reads it, and nothing recorded. Not a build
    // setting: the entry point points it at the plan of its process.
    const ProxyPlan* proxies = nullptr;
};

// The platform tag: selects the manifest's members ("download_url_<tag>",
// "checksum_<tag>", "size_<tag>") and is sent as the query value "platform".
// A build setting (TARVO_PLATFORM, "mac" unless set), so that the payloads of
// builds for different systems can be served side by side.
inline constexpr std::string_view platform = TARVO_PLATFORM_TAG;

// The values this binary was built with. Thread-safe; never changes.
const Settings& builtInSettings();

}  // namespace tarvo
