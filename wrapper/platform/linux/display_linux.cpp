// Linux backend of probeDisplay: the display servers that the window toolkit
// can use, through their own client libraries (libxcb for X, libwayland-client
// for Wayland), which are small and load with the program.
#include "platform/display.h"

#include <wayland-client.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tarvo {

namespace {

struct WaylandDisconnect {
    void operator()(wl_display* d) const { ::wl_display_disconnect(d); }
};
struct XcbDisconnect {
    void operator()(xcb_connection_t* c) const { ::xcb_disconnect(c); }
};

// Wayland only where the session names a compositor: the toolkit's fall-back
// socket name alone is no sign of one.
bool waylandReachable() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') return false;
    const std::unique_ptr<wl_display, WaylandDisconnect> display(::wl_display_connect(nullptr));
    return display != nullptr;
}

// X as DISPLAY names it, with the authorisation that XAUTHORITY points to.
// The connection's set-up is a round trip: a server that has stopped
// answering holds it.
bool xReachable() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return false;
    // Never null: a failed connection is an object with its error set.
    const std::unique_ptr<xcb_connection_t, XcbDisconnect> connection(::xcb_connect(nullptr, nullptr));
    return ::xcb_connection_has_error(connection.get()) == 0;
}

}  // namespace

DisplayAnswer probeDisplay(std::chrono::milliseconds limit) {
    // Shared with the probing thread, which may outlive this call.
    struct Probe {
        std::mutex mu;
        std::condition_variable done;
        std::optional<bool> reachable;
    };
    auto probe = std::make_shared<Probe>();
    std::thread([probe] {
        const bool reachable = waylandReachable() || xReachable();
        {
            std::lock_guard lock(probe->mu);
            probe->reachable = reachable;
        }
        probe->done.notify_one();
    }).detach();
    std::unique_lock lock(probe->mu);
    if (!probe->done.wait_for(lock, limit, [&] { return probe->reachable.has_value(); })) return DisplayAnswer::unknown;
    return *probe->reachable ? DisplayAnswer::reachable : DisplayAnswer::absent;
}

}  // namespace tarvo
