// The splash window and the one-way script bridge from the flow to its page.
//
// Threads: newSplash() and run() belong to the main (UI) thread. Every other
// operation may be called from any thread: it only queues work onto the UI
// thread through the web view and returns at once, never waiting for the page.
// Queued work runs in the order queued, so two updates made in sequence by one
// thread reach the page in that order, and a close() runs after them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/webview.h"

namespace tarvo {

class splash {
public:
    explicit splash(std::unique_ptr<WebView> window) : w(std::move(window)) {}

    void run();    // UI thread: runs the event loop until a queued close() stops it
    void close();  // queues the stop of the event loop
    void eval(std::string script);
    void call(std::string_view function, std::string_view argument);

    void status(std::string_view text);      // setStatus
    void errorState(std::string_view text);  // setError
    void detail(std::string_view text);      // setDetail
    void version(std::string_view text);     // setVersion; callers put "v" in front
    void progress(double value);             // setProgress; below 0 hides the bar
    // Queues: from now on the window shows without taking the focus, which
    // belongs to the application opened meanwhile.
    void applicationOpened();
    // Not the UI thread. Waits, at most `limit`, until the window shows its
    // page, so that what was queued before is seen from now on; returns at once
    // when it already does, or when the window is gone.
    void waitShown(std::chrono::milliseconds limit);

    // Owns the window; the entry point destroys it (w.reset()) after run() returns.
    std::unique_ptr<WebView> w;
};

// The splash window (title "TARVO", 440 × 300, fixed size, the built-in page
// with the logo inlined, restyled frameless). Main thread; ends the process when
// there is no display. The window is built and given its page by the first
// work of run(), queued here, and appears once that page has loaded; work
// queued before run() reaches the loaded page after it, in order.
std::unique_ptr<splash> newSplash();
// The same window without the bridge: what the window process shows.
std::unique_ptr<WebView> newSplashWindow();

// Scripts the bridge queues; exposed for tests.
std::string callScript(std::string_view function, std::string_view argument);
std::string progressScript(double value);

}  // namespace tarvo
