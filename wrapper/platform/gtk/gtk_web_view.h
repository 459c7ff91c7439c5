// The GTK web view, for the GTK backend's own files: webview_gtk.cpp makes it
// (createWebView), and the window tests' support (webview_gtk_testing.cpp,
// never linked into the program) reaches its engine view through it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtk/gtk_dynamic.h"
#include "platform/webview.h"

namespace tarvo::gtk {

struct WidgetDestroy {
    void operator()(GtkWidget* widget) const { api().gtk_widget_destroy(widget); }
};
struct LoopUnref {
    void operator()(GMainLoop* loop) const { api().g_main_loop_unref(loop); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { api().g_object_unref(object); }
};

class GtkWebView final : public WebView {
public:
    GtkWebView();
    ~GtkWebView() override;
    GtkWebView(const GtkWebView&) = delete;
    GtkWebView& operator=(const GtkWebView&) = delete;

    void setTitle(std::string_view title) override;
    void setSize(int width, int height, SizeHint hint) override;
    void setHtml(std::string_view html) override;
    void* nativeWindow() override {
        build();
        return window_.get();
    }
    void dispatch(std::function<void()> fn) override;
    void evaluate(std::string_view script) override;
    void run() override {
        build();
        gtk::api().g_main_loop_run(loop_.get());
    }
    void terminate() override { gtk::api().g_main_loop_quit(loop_.get()); }
    void yieldFocus() override;
    bool waitShown(std::chrono::milliseconds limit) override;

    // UI thread. The engine view, built on first use.
    WebKitWebView* webView() {
        build();
        return view_;
    }
    // UI thread. Runs `fn` once the document set by setHtml() has loaded (at
    // once when none is loading), in order with the scripts held for it.
    void whenLoaded(std::function<void()> fn);

private:
    void build();
    void applyFocusPolicy();
    static gboolean drainOne(gpointer self);
    static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    void scheduleLocked();
    void evaluateNow(const std::string& script);

    std::unique_ptr<GtkWidget, WidgetDestroy> window_;
    WebKitWebView* view_ = nullptr;  // owned by window_
    std::unique_ptr<GMainLoop, LoopUnref> loop_;

    std::mutex mu_;  // guards the fields below up to held_; dispatch() comes from any thread
    std::condition_variable shownChanged_;
    // Work queued after a stop stays here: it runs if the loop is run again and
    // is dropped with the window otherwise. Queued work never waits for the
    // page, so a stop takes effect even while a document is loading.
    std::deque<std::function<void()>> queue_;
    guint drainSource_ = 0;  // the idle source running queue_, 0 when none is attached
    bool shown_ = false;     // the window is mapped with its loaded page

    // UI thread. WebKit drops a script evaluated before its document has
    // loaded, so while a document set by setHtml() is loading, page work waits
    // here, in order.
    bool loading_ = false;
    std::vector<std::function<void()>> held_;
    bool takeFocus_ = true;  // until yieldFocus()
};

}  // namespace tarvo::gtk
