// The GTK, WebKitGTK and GLib functions that the window backend calls, bound
// when the window is first needed instead of when the program starts.
//
// The program file does not name these libraries as dependencies: loading and
// relocating them with their ~150 dependencies costs about 0.1 s and 40 MiB
// before main() runs, and updater mode, which has no window, needs none of
// them. Window mode loads them on first use, from the same system packages the
// program was built against.
//
// Included only by the GTK backend files (*_gtk.cpp).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tarvo::gtk {

#define TARVO_GTK_FUNCTIONS(X)                                                                                       \
    X(gtk_init)                                                                                                     \
    X(gtk_window_new)                                                                                               \
    X(gtk_window_set_title)                                                                                         \
    X(gtk_window_set_resizable)                                                                                     \
    X(gtk_window_resize)                                                                                            \
    X(gtk_window_set_decorated)                                                                                     \
    X(gtk_window_set_type_hint)                                                                                     \
    X(gtk_window_set_skip_taskbar_hint)                                                                             \
    X(gtk_window_set_skip_pager_hint)                                                                               \
    X(gtk_window_set_position)                                                                                      \
    X(gtk_window_present)                                                                                           \
    X(gtk_window_set_focus_on_map)                                                                                  \
    X(gtk_window_set_accept_focus)                                                                                  \
    X(gtk_widget_show)                                                                                              \
    X(gtk_widget_set_size_request)                                                                                  \
    X(gtk_widget_get_visible)                                                                                       \
    X(gtk_widget_destroy)                                                                                           \
    X(gtk_container_add)                                                                                            \
    X(gtk_css_provider_new)                                                                                         \
    X(gtk_css_provider_load_from_data)                                                                              \
    X(gtk_widget_get_style_context)                                                                                 \
    X(gtk_style_context_add_provider)                                                                               \
    X(webkit_web_view_new)                                                                                          \
    X(webkit_web_view_get_settings)                                                                                 \
    X(webkit_settings_set_enable_developer_extras)                                                                  \
    X(webkit_web_view_load_html)                                                                                    \
    X(webkit_web_view_is_loading)                                                                                   \
    X(webkit_web_view_evaluate_javascript)                                                                          \
    X(webkit_web_view_evaluate_javascript_finish)                                                                   \
    X(jsc_value_to_json)                                                                                            \
    X(g_main_loop_new)                                                                                              \
    X(g_main_loop_run)                                                                                              \
    X(g_main_loop_quit)                                                                                             \
    X(g_main_loop_unref)                                                                                            \
    X(g_idle_add)                                                                                                   \
    X(g_timeout_add_full)                                                                                           \
    X(g_source_remove)                                                                                              \
    X(g_signal_connect_data)                                                                                        \
    X(g_signal_handlers_disconnect_matched)                                                                         \
    X(g_object_unref)                                                                                               \
    X(g_free)                                                                                                       \
    X(g_error_free)

// One pointer per function, of the function's own type.
struct Api {
#define TARVO_GTK_POINTER(name) decltype(&::name) name;
    TARVO_GTK_FUNCTIONS(TARVO_GTK_POINTER)
#undef TARVO_GTK_POINTER
};

// Any thread. Loads the libraries and binds every function on the first call;
// later calls return the same table. When the libraries or a function cannot
// be found, ends the process with status 127 and the loader's message on
// standard error, as the dynamic loader does for a program linked against a
// missing library.
const Api& api();

// UI thread, before api(). Loads GTK alone (not the browser engine, which is
// most of the cost of api()) and opens the display with gdk_init_check, the
// part of gtk_init that connects to it (the rest may start a session bus for
// the accessibility bridge, some 0.3 s where there is none): whether the
// display can be opened. Ends the process as api() does when GTK cannot be
// loaded. gtk_init, later, uses the display opened here.
bool openToolkitDisplay();

// The GObject casts without the checked-cast macros, which would call the
// type functions directly. The backend knows the types it created.
template <class To>
To* as(void* object) {
    return static_cast<To*>(object);
}

}  // namespace tarvo::gtk
