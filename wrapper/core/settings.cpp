#include "settings.h"

#include "build_config.h"

namespace tarvo {

const Settings& builtInSettings() {
    static constexpr Settings settings{
        TARVO_MANIFEST_URL, TARVO_PROFILE, TARVO_CHANNEL, TARVO_PUBLIC_KEY, TARVO_CA_FILE,
    };
    return settings;
}

}  // namespace tarvo
