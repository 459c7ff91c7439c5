// The web-view window: a native top-level window whose whole content is a
// browser-engine view. One backend per platform (webview_gtk.cpp here).
//
// Threads: every operation but dispatch() must be called on the UI thread,
// the thread that created the window and runs its loop. dispatch() may be
// called from any thread.
#pragma once

#include <chrono>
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
    // A script evaluated before the document has loaded waits for it, in order
    // with the other scripts; nothing else waits for the page.
    virtual void evaluate(std::string_view script) = 0;
    // Runs the event loop on the calling thread until terminate() is called.
    virtual void run() = 0;
    virtual void terminate() = 0;
    // From now on the window never takes the focus: it is shown, when its page
    // is ready, without being presented. Called once the application has been
    // opened, whose window the splash must not take the focus from.
    virtual void yieldFocus() = 0;
    // Any thread but the UI thread. Waits, at most `limit`, until the window
    // shows its page, so that what is evaluated now is seen; true when it does.
    virtual bool waitShown(std::chrono::milliseconds limit) = 0;
};

// Loads the toolkit (not yet the browser engine) and connects to the display:
// false when there is none. UI thread, once, before createWebView(). Ends the
// process with status 127 when the toolkit's libraries are missing.
bool openDisplay();

// A new top-level web-view window for the calling thread (the UI thread), with
// developer tools off and no parent. Loads the window libraries and connects to
// the display at once, and ends the process when either is missing. The window
// itself is built by the first operation that needs it on the UI thread (every
// one but dispatch(), terminate() and yieldFocus()), so that work can be queued
// while it does not exist yet; it is mapped only once its page has loaded, so
// that it appears once, already styled and drawn.
std::unique_ptr<WebView> createWebView();

}  // namespace tarvo
