// The payload's tarvo.app is an application directory: opening it starts its
// AppRun.
#include "platform/opener.h"

#include <filesystem>

#include "platform/process.h"

namespace tarvo {

constexpr std::string_view kPayloadProgram = "tarvo.app/AppRun";

Result<RunningProgram> openPayload(const std::string& dir) {
    Command app{(std::filesystem::path(dir) / kPayloadProgram).string(), {}};
    setDetached(app);
    return startWatched(app);
}

}  // namespace tarvo
