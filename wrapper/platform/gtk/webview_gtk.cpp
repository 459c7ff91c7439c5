// The web-view window over GTK 3 and WebKitGTK.
#include "gtk/gtk_web_view.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {

namespace {

void ensureGtk() {
    static std::once_flag once;
    // gtk_init ends the process with a message when there is no display: the
    // window has nothing to show without one. After openDisplay() it uses the
    // display opened there.
    std::call_once(once, [] { gtk::api().gtk_init(nullptr, nullptr); });
}

}  // namespace

namespace gtk {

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

}  // namespace gtk

bool openDisplay() { return gtk::openToolkitDisplay(); }

std::unique_ptr<WebView> createWebView() { return std::make_unique<gtk::GtkWebView>(); }

}  // namespace tarvo
