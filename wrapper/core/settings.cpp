/*
 * Compiles the build's macros into one constant object, which every caller shares by reference.
 */
#include "settings.h"

#include <array>
#include <string_view>

#include "build_config.h"

namespace tarvo {

namespace {
// Static storage, since the settings' span only points here.
constexpr std::array<std::string_view, TARVO_PUBLIC_KEY_COUNT> kTrustedKeys{TARVO_PUBLIC_KEYS};
}  // namespace

const Settings& builtInSettings() {
    static constexpr Settings settings{
        TARVO_MANIFEST_URL, TARVO_PROFILE, TARVO_CHANNEL, kTrustedKeys, TARVO_CA_FILE,
        std::chrono::seconds{TARVO_DOWNLOAD_RETRY_SECONDS},
    };
    return settings;
}

}  // namespace tarvo
