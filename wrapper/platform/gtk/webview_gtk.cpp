// The web-view window over GTK 3 and WebKitGTK.
#include "gtk/webview_gtk.h"

#include "gtk/gtk_dynamic.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {

namespace {

struct WidgetDestroy {
    void operator()(GtkWidget* widget) const { gtk::api().gtk_widget_destroy(widget); }
};
struct LoopUnref {
    void operator()(GMainLoop* loop) const { gtk::api().g_main_loop_unref(loop); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { gtk::api().g_object_unref(object); }
};
struct GFree {
    void operator()(gpointer p) const { gtk::api().g_free(p); }
};
struct ErrorFree {
    void operator()(GError* e) const { gtk::api().g_error_free(e); }
};

void ensureGtk() {
    static std::once_flag once;
    // gtk_init ends the process with a message when there is no display: the
    // window has nothing to show without one. After openDisplay() it uses the
    // display opened there.
    std::call_once(once, [] { gtk::api().gtk_init(nullptr, nullptr); });
}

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

GtkWebView::GtkWebView() {
    ensureGtk();
    loop_.reset(gtk::api().g_main_loop_new(nullptr, FALSE));
}

// The window and its engine view are the costly part (the engine starts its
// helper processes), so they are made by the first operation that needs them
// rather than by the constructor: work can be queued before they exist. The
// window stays unmapped until its page has loaded (onLoadChanged): a window
// manager may show a mapped window with a frame and the default size for a
// moment before a restyle reaches it, and an unloaded page is a blank box.
void GtkWebView::build() {
    if (window_) return;
    window_.reset(gtk::api().gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = gtk::as<GtkWindow>(window_.get());
    // Only the flow ends the splash: closing the window from outside is refused.
    gtk::api().g_signal_connect_data(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         return TRUE;
                     }),
                     nullptr, nullptr, GConnectFlags{});
    applyFocusPolicy();
    // What the window shows between its mapping and the engine's first frame:
    // white, the page's own background, rather than the toolkit's grey.
    std::unique_ptr<GtkCssProvider, ObjectUnref> white(gtk::api().gtk_css_provider_new());
    constexpr std::string_view kWhite = "window { background-color: #fff; }";
    gtk::api().gtk_css_provider_load_from_data(white.get(), kWhite.data(), static_cast<gssize>(kWhite.size()), nullptr);
    gtk::api().gtk_style_context_add_provider(gtk::api().gtk_widget_get_style_context(window_.get()),
                                              gtk::as<GtkStyleProvider>(white.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    view_ = gtk::as<WebKitWebView>(gtk::api().webkit_web_view_new());
    WebKitSettings* settings = gtk::api().webkit_web_view_get_settings(view_);
    gtk::api().webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The engine's context menu offers "Reload", which would reset the page to
    // its first state behind the flow's back.
    gtk::api().g_signal_connect_data(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr, nullptr, GConnectFlags{});
    gtk::api().g_signal_connect_data(view_, "load-changed", G_CALLBACK(onLoadChanged), this, nullptr, GConnectFlags{});

    gtk::api().gtk_container_add(gtk::as<GtkContainer>(window), gtk::as<GtkWidget>(view_));
    gtk::api().gtk_widget_show(gtk::as<GtkWidget>(view_));
}

GtkWebView::~GtkWebView() {
    {
        std::lock_guard lock(mu_);
        if (drainSource_ != 0) gtk::api().g_source_remove(drainSource_);
        drainSource_ = 0;
        queue_.clear();
    }
    if (view_ != nullptr)
        gtk::api().g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    window_.reset();
}

void GtkWebView::setTitle(std::string_view title) {
    build();
    gtk::api().gtk_window_set_title(gtk::as<GtkWindow>(window_.get()), std::string(title).c_str());
}

void GtkWebView::setSize(int width, int height, SizeHint hint) {
    build();
    GtkWindow* window = gtk::as<GtkWindow>(window_.get());
    if (hint == SizeHint::fixed) {
        // A window that is not resizable takes the size it requests; the request
        // also becomes the minimum and maximum size hints for the window manager.
        gtk::api().gtk_window_set_resizable(window, FALSE);
        gtk::api().gtk_widget_set_size_request(window_.get(), width, height);
    } else {
        gtk::api().gtk_window_set_resizable(window, TRUE);
        gtk::api().gtk_widget_set_size_request(window_.get(), -1, -1);
    }
    gtk::api().gtk_window_resize(window, width, height);
}

void GtkWebView::setHtml(std::string_view html) {
    build();
    loading_ = true;
    gtk::api().webkit_web_view_load_html(view_, std::string(html).c_str(), nullptr);
}

void GtkWebView::dispatch(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    scheduleLocked();
}

void GtkWebView::scheduleLocked() {
    if (drainSource_ == 0 && !queue_.empty()) drainSource_ = gtk::api().g_idle_add(drainOne, this);
}

// One queued function per turn of the loop, so that input, drawing and the
// engine's own messages are served between them.
gboolean GtkWebView::drainOne(gpointer self) {
    auto* view = static_cast<GtkWebView*>(self);
    std::function<void()> fn;
    {
        std::lock_guard lock(view->mu_);
        if (view->queue_.empty()) {
            view->drainSource_ = 0;
            return G_SOURCE_REMOVE;
        }
        fn = std::move(view->queue_.front());
        view->queue_.pop_front();
    }
    fn();  // may stop the loop; the rest of the queue waits for the next run
    return G_SOURCE_CONTINUE;
}

void GtkWebView::onLoadChanged(WebKitWebView* wk, WebKitLoadEvent event, gpointer self) {
    auto* view = static_cast<GtkWebView*>(self);
    // A load replaced by a newer one finishes too; wait for the newest.
    if (event != WEBKIT_LOAD_FINISHED || gtk::api().webkit_web_view_is_loading(wk)) return;
    view->loading_ = false;
    // The scripts held for the page go first, so that its first frame on the
    // screen already shows what they set.
    std::vector<std::function<void()>> held = std::exchange(view->held_, {});
    for (auto& fn : held) fn();
    GtkWidget* window = view->window_.get();
    if (!gtk::api().gtk_widget_get_visible(window)) {
        // Presenting raises the window and asks for the focus; once the
        // application is open, the splash only shows.
        if (view->takeFocus_) gtk::api().gtk_window_present(gtk::as<GtkWindow>(window));
        else gtk::api().gtk_widget_show(window);
    }
    std::lock_guard lock(view->mu_);
    view->shown_ = true;
    view->shownChanged_.notify_all();
}

void GtkWebView::whenLoaded(std::function<void()> fn) {
    if (loading_) held_.push_back(std::move(fn));
    else fn();
}

void GtkWebView::evaluate(std::string_view script) {
    whenLoaded([this, text = std::string(script)] { evaluateNow(text); });
}

void GtkWebView::evaluateNow(const std::string& script) {
    build();
    gtk::api().webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void GtkWebView::yieldFocus() {
    takeFocus_ = false;
    applyFocusPolicy();
}

void GtkWebView::applyFocusPolicy() {
    if (!window_ || takeFocus_) return;
    GtkWindow* window = gtk::as<GtkWindow>(window_.get());
    gtk::api().gtk_window_set_focus_on_map(window, FALSE);
    gtk::api().gtk_window_set_accept_focus(window, FALSE);
}

bool GtkWebView::waitShown(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return shownChanged_.wait_for(lock, limit, [this] { return shown_; });
}

}  // namespace

bool openDisplay() { return gtk::openToolkitDisplay(); }

std::unique_ptr<WebView> createWebView() { return std::make_unique<GtkWebView>(); }

namespace gtk {

namespace {

// Shared by the caller and the callbacks, which may outlive the call on a time-out.
struct Pending {
    bool done = false;
    bool timerFired = false;
    std::string result;
    WebView* view = nullptr;  // cleared when the caller returns

    void finish(std::string text) {
        if (done) return;
        done = true;
        result = std::move(text);
        if (view) view->terminate();
    }
};
using PendingRef = std::shared_ptr<Pending>;

void onResult(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingRef> pending(static_cast<PendingRef*>(data));
    GError* raw = nullptr;
    std::unique_ptr<JSCValue, ObjectUnref> value(
        gtk::api().webkit_web_view_evaluate_javascript_finish(gtk::as<WebKitWebView>(source), result, &raw));
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (!value) {
        (*pending)->finish(std::string("error: ") + (error ? error->message : "unknown"));
        return;
    }
    std::unique_ptr<char, GFree> json(gtk::api().jsc_value_to_json(value.get(), 0));
    (*pending)->finish(json ? json.get() : "null");
}

}  // namespace

std::string evaluateForTest(WebView& view, std::string_view script, unsigned timeoutMs) {
    auto& gtkView = dynamic_cast<GtkWebView&>(view);
    auto pending = std::make_shared<Pending>();
    pending->view = &view;

    // Taken when the work runs: work queued before it may build the window;
    // evaluated when the page has loaded, after the scripts held for it.
    view.dispatch([&gtkView, pending, text = std::string(script)] {
        gtkView.whenLoaded([&gtkView, pending, text] {
            gtk::api().webkit_web_view_evaluate_javascript(gtkView.webView(), text.data(),
                                                           static_cast<gssize>(text.size()), nullptr, nullptr, nullptr,
                                                           onResult, new PendingRef(pending));
        });
    });
    guint timer = gtk::api().g_timeout_add_full(
        G_PRIORITY_DEFAULT, timeoutMs,
        [](gpointer data) -> gboolean {
            Pending& p = **static_cast<PendingRef*>(data);
            p.timerFired = true;
            p.finish("timeout");
            return G_SOURCE_REMOVE;
        },
        new PendingRef(pending), [](gpointer data) { delete static_cast<PendingRef*>(data); });

    while (!pending->done) view.run();
    if (!pending->timerFired) gtk::api().g_source_remove(timer);
    pending->view = nullptr;
    return pending->result;
}

}  // namespace gtk

}  // namespace tarvo
