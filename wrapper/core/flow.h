// The start-up flow of window mode and its roads.
//
// Threads: everything here runs on the flow thread, which in the launcher is
// its main thread (the window is a process of its own, splash_process.h);
// exitCode is read once the flow has returned. Every road queues the window's
// stop exactly once: finish() after opening the application, fatal() after any
// failure of the first-installation road. The flow keeps no state of its own:
// what it works with comes in a FlowContext.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "event_log.h"
#include "progress_record.h"
#include "settings.h"
#include "splash.h"
#include "store.h"
#include "timing.h"

namespace tarvo {

// What the flow works with. Owned by the caller (the entry point, a test),
// for longer than the flow runs.
struct FlowContext {
    splash& window;            // the splash that the flow drives
    const Settings& settings;  // the update service
    const Store& store;        // the data directory, resolved once (store.h)
    // Argument 0 of the command line, made absolute: the updater's program
    // file when the system cannot tell its own (spawnBackgroundUpdate).
    std::string argument0;
    // How long the roads wait (timing.h): the ready marker, a fatal error's
    // display, the update service, the lock's holder, the download's retries.
    FlowTiming timing{};
    // What those waits, and the wall time that the update policy compares
    // records with, are measured by.
    const Clock& clock = systemClock();
    RandomSource& random = systemRandom();
    // Where the roads record what they decided and why (event_log.h); by
    // default nowhere.
    EventLog log{};
    // Called on the flow thread by the first-installation road before it
    // fetches the manifest, with nothing else of the flow running: finds the
    // proxies into the plan that the settings point to, where nothing told
    // the start which to take (network_route.h). None: the plan stays.
    std::function<void()> findProxies{};
    // Called on the flow thread by a road that installs (the first
    // installation, the forced road) when its manifest request failed: where
    // the plan is the list an earlier run kept, which may belong to another
    // network, finds the proxies afresh in its place, DIRECT last
    // (network_route.h, discoverPastKept). True when the plan changed and the
    // request is worth making again. None: the plan stays.
    std::function<bool()> findProxiesAgain{};
};

// The exit status of window mode: 0, or 1 after a fatal stop.
extern std::atomic<int> exitCode;

// Thrown by fatal() to unwind the flow thread to its entry, running the
// clean-ups registered on the way; caught only by runFlowThread().
struct FlowStopped {};

// The start: the staged swap, then the roads (the installed road, the forced
// road, the first installation, a new copy's trial and its roll-back), each
// handing on to the next until one has queued the window's stop.
void runFlow(const FlowContext& flow);
// Entry of the flow: runFlow(), ending quietly on a fatal stop. Any other
// exception becomes a fatal stop with its text ("beklenmeyen hata: ...").
void runFlowThread(const FlowContext& flow) noexcept;

void status(const FlowContext& flow, std::string_view text);
// Waits for the ready marker (25 s at most), removes it and queues the stop.
void finish(const FlowContext& flow);
// Records the stop with the error's whole chain of causes, shows
// "<stage>: <error>" in the error look for 5 s from when the window can
// show it (waiting for that a bounded time), sets exitCode to 1, queues the
// stop and unwinds the flow thread. Never returns.
[[noreturn]] void fatal(const FlowContext& flow, std::string_view stage, const Error& error);

}  // namespace tarvo
