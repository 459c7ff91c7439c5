// Opening the installed application. Linux backend: linux/opener_linux.cpp
// (the application directory's AppRun); macOS: "/usr/bin/open" with the
// bundle (docs/macos.md).
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "platform/process.h"

namespace tarvo {

// The program file, relative to a payload directory, that opening starts: a
// payload without it as an executable file is never installed.
extern const std::string_view kPayloadProgram;

// Starts the application of the payload directory `dir` detached (a session
// of its own, standard streams on the null device, this process's environment
// and working directory), without waiting, and hands it back to watch: the
// caller sees it end, and how, for as long as it keeps the handle. Linux: the
// application is our child (startWatched); a system that starts it for us
// hands back a RunningProgram over a watcher of its own (process.h). Fails only
// when it cannot be started (missing, not executable).
Result<RunningProgram> openPayload(const std::string& dir);

}  // namespace tarvo
