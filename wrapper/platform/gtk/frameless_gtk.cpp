// The splash restyle on GTK: the window manager draws no frame or title, lists
// the window in no task bar or pager, and places it centred. Bringing it to the
// front is the web view's, when it shows its loaded page (webview_gtk.cpp).
#include "platform/frameless.h"

#include "gtk/gtk_dynamic.h"

namespace tarvo {

void frameless(void* nativeWindow) {
    if (nativeWindow == nullptr) return;
    tarvo_make_frameless(nativeWindow);
}

}  // namespace tarvo

extern "C" void tarvo_make_frameless(void* nativeWindow) {
    if (nativeWindow == nullptr) return;
    // One splash per process; a second window keeps the look its component gave it.
    static bool done = false;
    if (done) return;
    done = true;

    GtkWindow* window = tarvo::gtk::as<GtkWindow>(nativeWindow);
    // Window managers read the type and the taskbar hints when the window is
    // mapped; the web view maps it only once its page has loaded, so these
    // reach the window manager with the window's first appearance.
    tarvo::gtk::api().gtk_window_set_decorated(window, FALSE);
    tarvo::gtk::api().gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
    tarvo::gtk::api().gtk_window_set_skip_taskbar_hint(window, TRUE);
    tarvo::gtk::api().gtk_window_set_skip_pager_hint(window, TRUE);
    tarvo::gtk::api().gtk_window_set_position(window, GTK_WIN_POS_CENTER);
}
