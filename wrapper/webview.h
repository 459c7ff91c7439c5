// The web-view window: a native top-level window whose whole content is a
// browser-engine view. One backend per platform (webview_gtk.cpp here).
//
// Threads: every operation but dispatch() must be called on the UI thread,
// the thread that created the window and runs its loop. dispatch() may be
// called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace tarvo {

class WebView {
public:
    enum class SizeHint { none, fixed };

    virtual ~WebView() = default;  // destroy: releases the window and its view

    virtual void setTitle(std::string_view title) = 0;
    // With SizeHint::fixed the window is exactly width × height and cannot be resized.
    virtual void setSize(int width, int height, SizeHint hint) = 0;
    // Loads the document from text, with no base address; does not wait for the load.
    virtual void setHtml(std::string_view html) = 0;
    // The platform window that holds the view (GtkWindow* here), or nullptr.
    virtual void* nativeWindow() = 0;
    // Queues `fn` onto the UI thread and returns at once. Queued functions run
    // one at a time, in the order queued, while the loop runs; work queued
    // before run() waits for it.
    virtual void dispatch(std::function<void()> fn) = 0;
    // Evaluates a script in the page; its result and any script error are dropped.
    virtual void evaluate(std::string_view script) = 0;
    // Runs the event loop on the calling thread until terminate() is called.
    virtual void run() = 0;
    virtual void terminate() = 0;
};

// A new top-level web-view window for the calling thread (the UI thread), with
// developer tools off and no parent. Loads the window libraries and connects to
// the display at once, and ends the process when either is missing. The window
// itself is built and shown by the first operation that needs it on the UI
// thread (every one but dispatch() and terminate()), so that work can be queued
// while it does not exist yet.
std::unique_ptr<WebView> createWebView();

}  // namespace tarvo
