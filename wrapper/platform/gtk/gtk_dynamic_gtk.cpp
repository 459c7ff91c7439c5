#include "gtk/gtk_dynamic.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

namespace tarvo::gtk {

namespace {

// The soname of the pkg-config package webkit2gtk-4.1 that the program is
// built against; GTK, GLib and GObject come with it as its dependencies.
constexpr const char* kWebKitLibrary = "libwebkit2gtk-4.1.so.0";
// The soname of gtk+-3.0, which the engine's library depends on (and which
// brings GDK with it).
constexpr const char* kGtkLibrary = "libgtk-3.so.0";
// The status the dynamic loader ends a program with when a library is missing.
constexpr int kLoaderFailureStatus = 127;

[[noreturn]] void loaderFailure() {
    const char* why = ::dlerror();
    std::fprintf(stderr, "tarvo-launcher: %s\n", why ? why : "cannot load the window libraries");
    ::_exit(kLoaderFailureStatus);
}

Api load() {
    // Global, as if linked: the libraries' own modules (input methods, themes,
    // GIO extensions) expect to find GTK and GLib in the global scope.
    void* library = ::dlopen(kWebKitLibrary, RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) loaderFailure();
    // Kept loaded for the life of the process, as a linked library would be.
    Api api{};
    // dlsym searches the library and everything it depends on.
#define TARVO_GTK_BIND(name)                                                        \
    api.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));        \
    if (api.name == nullptr) loaderFailure();
    TARVO_GTK_FUNCTIONS(TARVO_GTK_BIND)
#undef TARVO_GTK_BIND
    return api;
}

}  // namespace

bool openToolkitDisplay() {
    // Global, as api() loads the engine: the same copy of GTK serves both.
    void* library = ::dlopen(kGtkLibrary, RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) loaderFailure();
    auto init = reinterpret_cast<decltype(&::gdk_init_check)>(::dlsym(library, "gdk_init_check"));
    if (init == nullptr) loaderFailure();
    return init(nullptr, nullptr) != FALSE;
}

const Api& api() {
    static const Api table = load();
    return table;
}

}  // namespace tarvo::gtk
