// The splash window in a process of its own: the launcher's end, a web view
// whose every operation becomes a message to that process, and the window
// process's own entry.
//
// Why a process: the browser engine ends its whole process on faults of its
// helpers (a web process that dies while it starts), and its page may be slow
// to load or never load; none of that may stop an installation or an opening.
// The launcher's own process never loads the window libraries, so their state
// (the locale that gtk_init adopts among it) cannot reach what the flow writes.
//
// The window process is this program started again with the descriptor of its
// channel in the environment variable kSplashChannelVariable: any command line
// selects window mode, so the internal mode cannot be an argument. It ends
// when told to, when its channel closes, and when the launcher dies, however
// it died.
//
// The channel is a stream socket. Launcher to window: frames of a 4-byte
// length (host order) counting the type byte and the payload, the type byte
// and the payload: 'E' evaluate the payload as a script, 'O' the application
// has been opened, 'S' stop. Window to launcher: single bytes, 'L' once the
// window shows its page.
//
// The window process's standard input is the null device, its standard output
// and error one pipe that the launcher reads (WindowReports), and its working
// directory is "/": nothing of it reaches the launcher's terminal (the toolkit
// and the engine warn there), and it holds no directory of the launcher's open.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "error.h"
#include "platform/native_handle.h"
#include "platform/webview.h"

namespace tarvo {

inline constexpr const char* kSplashChannelVariable = "TARVO_SPLASH_CHANNEL";

// A longer line of the window's output is cut here; the rest of it is dropped.
inline constexpr std::size_t kWindowLineLimit = 4096;

// What becomes of the window process, for the launcher to record. Both are
// called on a reader thread of the web view's own (never on the caller's: the
// flow never waits for them), one call at a time, and never again once the web
// view is destroyed; they must not call back into it. Either may be empty.
struct WindowReports {
    // A line of the window process's standard output or error (one stream, in
    // the order written), without its newline; at most kWindowLineLimit bytes,
    // as written (not necessarily UTF-8); a last line without a newline comes
    // when the web view is destroyed. The engine's helper processes inherit
    // the streams: their lines come too, even after the window process's end.
    std::function<void(std::string_view line)> output;
    // Once for every window process started, after each line it wrote before
    // it ended: "exit N" (its exit status), "signal N" (the signal's number),
    // "stopped" when the launcher killed it after its grace, "unknown" when the
    // system would not tell. A window process that dies early is reported
    // within a fraction of a second, the others when the web view is destroyed.
    std::function<void(std::string_view how)> ended;
    // Instead of both, once, on the caller's thread: the window process could
    // not be started, and why. The start goes on without a window.
    std::function<void(const Error& why)> notStarted;
};

// Main thread, window mode, before the flow starts. Asks first whether there is
// a display (probeDisplay, platform/display.h, at most 10 s) and fails when
// there is none, having done nothing else; when the question goes unanswered
// the start goes on without a window. Otherwise starts the window process and
// returns at once: the flow runs while it loads the toolkit and the engine.
// The window process is this program again: the file the system names
// (selfExecutable, platform/process.h), else `argument0`. When it cannot be
// started, the start goes on without a window, as for one that died, and
// `reports.notStarted` says why. A window process that ends later (the
// display gone meanwhile, the window libraries missing, a crash) is a window
// that died: what is queued for it is dropped.
//
// The web view returned has no window of its own: dispatch() runs its work at
// once on the calling thread, and evaluate(), yieldFocus() and terminate() only
// queue a message for a writer thread and return, so the flow never waits for
// the window. Messages reach the window process in the order queued; to a
// process that is gone they are dropped, and so are those beyond a bounded
// backlog for one that stopped reading. Destroying it stops the window process:
// a stop message, a short grace to end, then SIGKILL; the process is reaped,
// its end reported, and what its streams hold then is read (not waited for:
// the engine's helpers may keep them open a while) before the destructor
// returns. Without a window process (no answer about the display, or none
// started) nothing more is reported.
Result<std::unique_ptr<WebView>> startSplashProcess(WindowReports reports = {}, std::string_view argument0 = {});

// The channel's descriptor when this process is a window process, nullopt
// otherwise; the variable is removed from the environment, so that nothing
// this process starts takes it for one. The first thing main() asks.
std::optional<NativeHandle> splashChannel();

// The window process, on `channel` (from splashChannel()): opens the display (ends the
// process with status 1 when it cannot), then makes the window with
// `makeWindow` (the splash, with its page queued) and applies the messages to it until a stop, the end of the channel or the
// launcher's death. Main thread; ends the process.
[[noreturn]] void runSplashProcess(NativeHandle channel, const std::function<std::unique_ptr<WebView>()>& makeWindow);

}  // namespace tarvo
