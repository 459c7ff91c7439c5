// The portable half of proxy.h: the environment's proxy as libcurl reads it,
// and the order of the sources. Only standard C++ and getenv, so that every
// backend shares it; the desktop's own settings are the backend's
// (desktopProxies: linux/proxy_linux.cpp).
#include "platform/proxy.h"

#include <cstdlib>

#include "ascii.h"
#include "platform/http.h"
#include "url.h"

namespace tarvo {

namespace {

// no_proxy as libcurl reads it: "*", or names whose host or domain the URL's
// host is (a leading dot optional); ports and address ranges are not read here.
bool exempt(std::string_view url) {
    const char* list = std::getenv("no_proxy");
    if (list == nullptr || *list == '\0') list = std::getenv("NO_PROXY");
    if (list == nullptr) return false;
    const std::string_view host = splitUrl(url).host;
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
        if (equalsIgnoringAsciiCase(host, name)) return true;
        if (host.size() > name.size() && host[host.size() - name.size() - 1] == '.' &&
            equalsIgnoringAsciiCase(host.substr(host.size() - name.size()), name))
            return true;
    }
    return false;
}

}  // namespace

std::string_view proxySourceName(ProxySource source) {
    switch (source) {
    case ProxySource::none: return "none";
    case ProxySource::environment: return "environment";
    case ProxySource::desktop: return "desktop";
    case ProxySource::pac: return "pac";
    }
    return "none";
}

const char* environmentProxyVariable(std::string_view url) {
    const bool secure = hasScheme(url, "https");
    // libcurl never reads HTTP_PROXY in capitals (a CGI's request header).
    for (const char* name : {secure ? "https_proxy" : "http_proxy", secure ? "HTTPS_PROXY" : "http_proxy",
                             "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return nullptr;
}

std::string environmentProxy(std::string_view url) {
    const char* value = environmentProxyVariable(url);
    return value == nullptr || exempt(url) ? std::string() : std::string(value);
}

SystemProxies systemProxies(std::string_view url) {
    // The environment first, as libcurl has always read it: no_proxy included.
    if (environmentProxyVariable(url) != nullptr) return {{}, ProxySource::environment};
    return desktopProxies(url);
}

}  // namespace tarvo
