// URLs and texts as the system may keep or show them: without a user name and
// password. A proxy's credentials come in its URL ("http://user:password@
// proxy:3128", or "user:password@proxy:3128", which libcurl reads as http),
// and libcurl quotes that URL whole in some of its error texts; none of it
// may reach the event log, a record or the page.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

namespace credentials_detail {

inline bool isSpaceOrControl(char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }

// Where the authority of `url` begins: after "scheme://", or at 0 for a text
// without a scheme that reads as an authority (no spaces up to its first
// '/'); npos for anything else.
inline std::size_t authorityStart(std::string_view url) {
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) return scheme + 3;
    for (char c : url.substr(0, url.find('/')))
        if (isSpaceOrControl(c)) return std::string_view::npos;
    return 0;
}

}  // namespace credentials_detail

// `url` without the user name and password of its authority, should it hold
// them. The authority ends at the first '/' after it begins: a password may
// hold '#', '?' or '@' that nobody encoded, and the host follows the last '@'
// before that '/'. A text that is neither "scheme://..." nor an authority
// ("user:password@host:port") is returned as it is.
inline std::string withoutCredentials(std::string_view url) {
    const std::size_t from = credentials_detail::authorityStart(url);
    if (from == std::string_view::npos) return std::string(url);
    const std::size_t end = std::min(url.find('/', from), url.size());
    const std::size_t at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < from) return std::string(url);
    return std::string(url.substr(0, from)) + std::string(url.substr(at + 1));
}

// A proxy as HttpOptions::proxies or a variable names it, without its user
// name and password: everything before its last '@' past the scheme goes, a
// '/' in the password included (a proxy's URL has no path that holds one).
inline std::string proxyWithoutCredentials(std::string_view proxy) {
    const std::size_t from = credentials_detail::authorityStart(proxy);
    if (from == std::string_view::npos) return std::string(proxy);
    const std::size_t at = proxy.rfind('@');
    if (at == std::string_view::npos || at < from) return std::string(proxy);
    return std::string(proxy.substr(0, from)) + std::string(proxy.substr(at + 1));
}

// `text` (an HTTP client's message) with every appearance of `proxy`, the
// proxy it was given, and every "user:password@" of a URL or authority in it
// written without the credentials.
inline std::string withoutCredentialsIn(std::string_view text, std::string_view proxy = {}) {
    std::string out(text);
    if (const std::string bare = proxyWithoutCredentials(proxy); !proxy.empty() && bare != proxy) {
        for (std::size_t at = 0; (at = out.find(proxy, at)) != std::string::npos; at += bare.size())
            out.replace(at, proxy.size(), bare);
    }
    // Each '@' in a word: the word's URL or authority loses what comes before
    // it, back to "://" or the word's start, when that reads as "user:password".
    const auto boundary = [](char c) {
        return credentials_detail::isSpaceOrControl(c) || c == '\'' || c == '"' || c == '<' || c == '(' || c == ',';
    };
    for (std::size_t from = 0, at; (at = out.find('@', from)) != std::string::npos;) {
        std::size_t word = at;
        while (word > 0 && !boundary(out[word - 1])) --word;
        const std::string_view before = std::string_view(out).substr(word, at - word);
        const auto scheme = before.find("://");
        const std::size_t user = scheme == std::string_view::npos ? word : word + scheme + 3;
        const std::string_view info = std::string_view(out).substr(user, at - user);
        from = at + 1;
        if (info.empty() || info.find('/') != std::string_view::npos) continue;
        if (scheme == std::string_view::npos && info.find(':') == std::string_view::npos) continue;
        out.erase(user, at + 1 - user);
        from = user;
    }
    return out;
}

}  // namespace tarvo
