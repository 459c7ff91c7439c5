// libproxy backend of proxy.h, loaded when first asked, so that a process
// that never discovers (the start) never maps it, and a system without it
// still updates through the environment's proxy or directly.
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

bool isHttps(std::string_view url) { return url.starts_with("https:") || url.starts_with("HTTPS:"); }

// The host of `url`, without port, user or brackets.
std::string_view hostOf(std::string_view url) {
    const auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (rest.starts_with('[')) return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.find(':'));
}

bool sameAscii(std::string_view a, std::string_view b) {
    return equalsIgnoringAsciiCase(a, b);
}

// no_proxy as libcurl reads it: "*", or names whose host or domain the URL's
// host is (a leading dot optional); ports and address ranges are not read here.
bool exempt(std::string_view url) {
    const char* list = std::getenv("no_proxy");
    if (list == nullptr || *list == '\0') list = std::getenv("NO_PROXY");
    if (list == nullptr) return false;
    const std::string_view host = hostOf(url);
    std::string_view rest(list);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view name = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (name == "*") return true;
        if (name.starts_with('.')) name.remove_prefix(1);
        if (name.empty()) continue;
        if (sameAscii(host, name)) return true;
        if (host.size() > name.size() && host[host.size() - name.size() - 1] == '.' &&
            sameAscii(host.substr(host.size() - name.size()), name))
            return true;
    }
    return false;
}


}  // namespace

const char* environmentProxyVariable(std::string_view url) {
    const bool secure = isHttps(url);
    // libcurl never reads HTTP_PROXY in capitals (a CGI's request header).
    for (const char* name : {secure ? "https_proxy" : "http_proxy", secure ? "HTTPS_PROXY" : "http_proxy",
                             "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return nullptr;
}

std::string_view proxySourceName(ProxySource source) {
    switch (source) {
    case ProxySource::none: return "none";
    case ProxySource::environment: return "environment";
    case ProxySource::desktop: return "desktop";
    case ProxySource::pac: return "pac";
    }
    return "none";
}

std::string environmentProxy(std::string_view url) {
    const char* value = environmentProxyVariable(url);
    return value == nullptr || exempt(url) ? std::string() : std::string(value);
}

SystemProxies systemProxies(std::string_view url) {
    // The environment first, as libcurl has always read it: no_proxy included.
    if (environmentProxyVariable(url) != nullptr) return {{}, ProxySource::environment};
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
