// Where a request should go: the environment's proxy, as libcurl reads it, and
// the desktop's settings and PAC scripts, as libproxy reads them.
//
// Discovery may fetch and run a PAC script, look for WPAD and start the
// desktop's settings helper: it takes time, may never end (a script that
// loops) and loads a script engine. It runs in a process of its own that the
// updater or a first installation starts and ends after a time, never in the
// start's process or the updater's; the start takes what was kept
// (network_route.h).
//
// The environment's rules and the order of the sources are the same on every
// system (proxy_environment.cpp); desktopProxies is the backend's (Linux:
// linux/proxy_linux.cpp, libproxy).
//
// Threads: any; systemProxies and desktopProxies block for as long as
// discovery takes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// Where a list of proxies came from.
enum class ProxySource { none, environment, desktop, pac };
std::string_view proxySourceName(ProxySource source);  // "none", "environment", "desktop", "pac"

// The proxy that libcurl takes from the environment for `url` (https_proxy,
// HTTPS_PROXY, all_proxy, ALL_PROXY; http_proxy for http), "" when none is
// set or no_proxy exempts the URL's host. Credentials included, as given.
std::string environmentProxy(std::string_view url);

// The value of the variable that libcurl takes its proxy for `url` from
// (https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY; http_proxy for http), no_proxy
// aside; nullptr when none is set.
const char* environmentProxyVariable(std::string_view url);

struct SystemProxies {
    // HttpOptions::proxies for the URL, in order, kDirect among them; empty
    // when the environment names a proxy (libcurl reads it, as it always did).
    std::vector<std::string> proxies;
    ProxySource source = ProxySource::none;
};

// The proxies for `url` by the environment, the desktop's settings (GNOME,
// KDE) and a PAC script they name or WPAD finds. Without libproxy on the
// system, or when it finds nothing: DIRECT alone. Never fails.
SystemProxies systemProxies(std::string_view url);

// systemProxies without the environment: the desktop's settings and the PAC
// script they name or WPAD finds; DIRECT alone when there is nothing to ask or
// nothing found. Never fails.
SystemProxies desktopProxies(std::string_view url);

}  // namespace tarvo
