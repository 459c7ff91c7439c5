// Script evaluation with a result, for the window tests: built into their
// support library only, so that the program holds no way to run a script
// other than the page's own calls (WebView::evaluate, whose result nobody sees).
#include "gtk/webview_gtk.h"

#include <memory>
#include <string>
#include <utility>

#include "gtk/gtk_web_view.h"

namespace tarvo::gtk {

namespace {

struct GFree {
    void operator()(gpointer p) const { api().g_free(p); }
};
struct ErrorFree {
    void operator()(GError* e) const { api().g_error_free(e); }
};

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

}  // namespace tarvo::gtk
