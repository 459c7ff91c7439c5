// A URL split into the parts that RFC 3986 (section 3) gives it, for the few
// questions the system asks of one: its scheme, its host, its path. Every
// part that reads a URL asks here, so that the HTTP client, the proxy rules
// and the publisher's tool agree on what a URL says.
//
// Schemes compare without regard to letter case ("HTTPS:" is "https:"), as
// RFC 3986 section 3.1 says and libcurl reads them. A text whose first ':'
// does not end a scheme (letters, then letters, digits, '+', '-', '.') has
// none: "host:3128" reads as the scheme "host", as the RFC has it, but
// "/path:x" and "1host:80" have no scheme.
//
// Not a redactor: credentials.h takes a user's password out of a URL by a
// rule of its own, wider on purpose, that also catches what a person typed
// without encoding it.
//
// Pure functions of their arguments; any thread. The parts view the text
// given, which must outlive them.
#pragma once

#include <cstddef>
#include <string_view>

#include "ascii.h"

namespace tarvo {

struct UrlParts {
    std::string_view scheme;     // without its ':'; "" when there is none
    bool hasAuthority = false;   // "//" followed the scheme (or began the text)
    std::string_view userInfo;   // before the authority's last '@'; "" when none
    std::string_view host;       // an IPv6 literal without its brackets
    std::string_view port;       // the digits after the host's ':'; "" when none
    std::string_view path;       // from the '/' after the authority; may be ""
    std::string_view query;      // after '?', up to '#'
    std::string_view fragment;   // after '#'
    bool hasQuery = false;
    bool hasFragment = false;
};

namespace url_detail {

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isSchemeChar(char c) {
    return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the scheme's ':' stands in `url`, or npos.
constexpr std::size_t schemeColon(std::string_view url) {
    if (url.empty() || !isAlpha(url.front())) return std::string_view::npos;
    for (std::size_t i = 1; i < url.size(); ++i) {
        if (url[i] == ':') return i;
        if (!isSchemeChar(url[i])) return std::string_view::npos;
    }
    return std::string_view::npos;
}

}  // namespace url_detail

constexpr UrlParts splitUrl(std::string_view url) {
    UrlParts parts;
    std::string_view rest = url;
    if (const std::size_t colon = url_detail::schemeColon(url); colon != std::string_view::npos) {
        parts.scheme = url.substr(0, colon);
        rest = url.substr(colon + 1);
    }
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.hasFragment = true;
        parts.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
        parts.hasQuery = true;
        parts.query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    if (rest.starts_with("//")) {
        parts.hasAuthority = true;
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            parts.userInfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
        }
        std::size_t portColon = std::string_view::npos;
        if (authority.starts_with('[')) {
            const std::size_t close = authority.find(']');
            parts.host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
            if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
                portColon = close + 1;
        } else {
            portColon = authority.find(':');
            parts.host = authority.substr(0, portColon);
        }
        if (portColon != std::string_view::npos) parts.port = authority.substr(portColon + 1);
    }
    parts.path = rest;
    return parts;
}

// Whether `url`'s scheme is `scheme` ("https"), letter case aside.
constexpr bool hasScheme(std::string_view url, std::string_view scheme) {
    return equalsIgnoringAsciiCase(splitUrl(url).scheme, scheme);
}

}  // namespace tarvo
