// libproxy backend of proxy.h's desktopProxies, loaded when first asked, so
// that a process that never discovers (the start) never maps it, and a system
// without it still updates through the environment's proxy or directly. The
// environment's own rules are portable: proxy_environment.cpp.
//
// libproxy does not say which of its sources answered; the desktop's own
// setting does: GNOME's proxy mode "auto" is a PAC script, its own or WPAD's.
#include "platform/proxy.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/http.h"

namespace tarvo {

namespace {

// libproxy's soname, 0.4 and 0.5 alike, and the calls of its C interface.
constexpr const char* kLibproxy = "libproxy.so.1";
// GIO, for GNOME's proxy mode; libproxy's GSettings plugin needs it anyway.
constexpr const char* kGio = "libgio-2.0.so.0";

struct Libproxy {
    void* (*factoryNew)() = nullptr;
    char** (*getProxies)(void*, const char*) = nullptr;
};

const Libproxy* libproxy() {
    static const Libproxy* api = [] () -> const Libproxy* {
        // Kept loaded for the life of the process: its plugins stay mapped.
        void* lib = ::dlopen(kLibproxy, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return nullptr;
        static Libproxy table;
        table.factoryNew = reinterpret_cast<void* (*)()>(::dlsym(lib, "px_proxy_factory_new"));
        table.getProxies = reinterpret_cast<char** (*)(void*, const char*)>(::dlsym(lib, "px_proxy_factory_get_proxies"));
        if (!table.factoryNew || !table.getProxies) return nullptr;
        return &table;
    }();
    return api;
}

// One factory for the life of the process, never freed: freeing it unloads
// libproxy's plugins, and the threads that JavaScriptCore started for a PAC
// script outlive it and would run code no longer mapped.
void* factory() {
    static void* const f = libproxy() != nullptr ? libproxy()->factoryNew() : nullptr;
    return f;
}

// The list that px_proxy_factory_get_proxies returns: each string and the
// array are the caller's, freed with free() (what px_proxy_factory_free_proxies
// does, which 0.4 before 0.4.16 lacks).
struct ProxyListDeleter {
    void operator()(char** list) const {
        for (char** p = list; *p != nullptr; ++p) std::free(*p);
        std::free(list);
    }
};

// GNOME's org.gnome.system.proxy "mode" ("none", "manual", "auto"), "" when
// there is no such schema or no GIO.
std::string gnomeProxyMode() {
    void* lib = ::dlopen(kGio, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return {};
    auto sourceDefault = reinterpret_cast<void* (*)()>(::dlsym(lib, "g_settings_schema_source_get_default"));
    auto lookup = reinterpret_cast<void* (*)(void*, const char*, int)>(::dlsym(lib, "g_settings_schema_source_lookup"));
    auto schemaUnref = reinterpret_cast<void (*)(void*)>(::dlsym(lib, "g_settings_schema_unref"));
    auto settingsNew = reinterpret_cast<void* (*)(const char*)>(::dlsym(lib, "g_settings_new"));
    auto getString = reinterpret_cast<char* (*)(void*, const char*)>(::dlsym(lib, "g_settings_get_string"));
    auto unref = reinterpret_cast<void (*)(void*)>(::dlsym(lib, "g_object_unref"));
    auto gfree = reinterpret_cast<void (*)(void*)>(::dlsym(lib, "g_free"));
    if (!sourceDefault || !lookup || !schemaUnref || !settingsNew || !getString || !unref || !gfree) return {};
    void* source = sourceDefault();
    // g_settings_new aborts the process for a schema that is not installed.
    void* schema = source != nullptr ? lookup(source, "org.gnome.system.proxy", 1) : nullptr;
    if (schema == nullptr) return {};
    schemaUnref(schema);
    std::unique_ptr<void, void (*)(void*)> settings(settingsNew("org.gnome.system.proxy"), unref);
    if (!settings) return {};
    std::unique_ptr<char, void (*)(void*)> mode(getString(settings.get(), "mode"), gfree);
    return mode ? std::string(mode.get()) : std::string();
}

}  // namespace

SystemProxies desktopProxies(std::string_view url) {
    SystemProxies direct{{std::string(kDirect)}, ProxySource::none};
    const Libproxy* api = libproxy();
    if (api == nullptr) return direct;
    if (factory() == nullptr) return direct;
    std::unique_ptr<char*, ProxyListDeleter> list(api->getProxies(factory(), std::string(url).c_str()));
    if (!list) return direct;
    SystemProxies found;
    bool viaProxy = false;
    for (char** p = list.get(); *p != nullptr; ++p) {
        const std::string_view proxy(*p);
        if (proxy.starts_with("direct://")) {
            found.proxies.emplace_back(kDirect);
        } else {
            found.proxies.emplace_back(proxy);
            viaProxy = true;
        }
    }
    if (found.proxies.empty()) return direct;
    found.source = viaProxy ? (gnomeProxyMode() == "auto" ? ProxySource::pac : ProxySource::desktop) : ProxySource::none;
    return found;
}

}  // namespace tarvo
