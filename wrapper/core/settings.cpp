#include "settings.h"

#include "build_config.h"

namespace tarvo {

const Settings& builtInSettings() {
    static constexpr Settings settings{
        TARVO_MANIFEST_URL, TARVO_PROFILE, TARVO_CHANNEL, TARVO_PUBLIC_KEY, TARVO_CA_FILE,
        std::chrono::seconds{TARVO_DOWNLOAD_RETRY_SECONDS},
    };
    return settings;
}

}  // namespace tarvo
