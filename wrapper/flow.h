// The start-up flow of window mode and its roads.
//
// Threads: everything here runs on the flow thread, which in the launcher is
// its main thread (the window is a process of its own, splash_process.h);
// exitCode is read once the flow has returned. Every road queues the window's
// stop exactly once: finish() after opening the application, fatal() after any
// failure of the first-installation road.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "settings.h"

namespace tarvo {

// The exit status of window mode: 0, or 1 after a fatal stop.
extern std::atomic<int> exitCode;

// Thrown by fatal() to unwind the flow thread to its entry, running the
// clean-ups registered on the way; caught only by runFlowThread().
struct FlowStopped {};

void runFlow();
// Entry of the flow: runFlow(), ending quietly on a fatal stop.
void runFlowThread() noexcept;

void status(std::string_view text);
// Waits up to 25 s for the ready marker, removes it and queues the stop.
void finish();
// Downloads, verifies, installs and opens the payload named by the manifest,
// holding the update lock for the installation. When another launcher or the
// updater holds it, waits for it (bounded, with a status) and then opens a copy
// installed meanwhile instead, if it is at least `minimumToOpen`: "" accepts
// any copy, nullopt none (the installed copy could not be opened).
void firstInstall(std::string_view platformTag, const std::optional<std::string>& minimumToOpen = std::string());
// Shows "<stage>: <error>" in the error look for 5 s from when the window can
// show it (waiting for that a bounded time), sets exitCode to 1, queues the
// stop and unwinds the flow thread. Never returns.
[[noreturn]] void fatal(std::string_view stage, const Error& error);

}  // namespace tarvo
