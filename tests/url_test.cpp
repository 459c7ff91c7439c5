// URLs as every part of the system splits them (base/url.h), the environment's
// proxy rules that read them (platform/proxy.h), and texts read back trimmed
// (base/text.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/proxy.h"
#include "text.h"
#include "url.h"

namespace tarvo {
namespace {

TEST(UrlTest, SplitsAsRfc3986Reads) {
    const struct {
        const char* url;
        // Kept in the letter case it was written in; comparing without regard to case is left to
        // hasScheme.
        const char* scheme;
        // Runs to the last '@' of the authority: "a@b@host" has the user information "a@b", and
        // the host is what follows.
        const char* userInfo;
        // An IPv6 address loses its brackets, and its own colons are not taken for the port's:
        // "[::1]:8080" gives "::1" and "8080".
        const char* host;
        // Text as written, and empty when the URL names none; the scheme's usual port is not
        // filled in.
        const char* port;
        const char* path;
        const char* query;
        const char* fragment;
    } cases[] = {
        {"https://updates.tarvo.app/api/latest?profile=base", "https", "", "updates.tarvo.app", "", "/api/latest",
         "profile=base", ""},
        {"HTTPS://Host.Example:8443/x", "HTTPS", "", "Host.Example", "8443", "/x", "", ""},
        {"http://user:pw@proxy.example:3128", "http", "user:pw", "proxy.example", "3128", "", "", ""},
        {"https://a@b@host/p", "https", "a@b", "host", "", "/p", "", ""},
        {"http://[::1]:8080/p", "http", "", "::1", "8080", "/p", "", ""},
        {"https://[fe80::1]/", "https", "", "fe80::1", "", "/", "", ""},
        // A URL in the query is no part of the path (the publisher's copy read "//other/x").
        {"https://host?next=http://other/x", "https", "", "host", "", "", "next=http://other/x", ""},
        {"https://host#top/x", "https", "", "host", "", "", "", "top/x"},
        {"https://host/a?b#c?d", "https", "", "host", "", "/a", "b", "c?d"},
        // No scheme: what comes before ':' is not a scheme's form.
        {"/relative:path", "", "", "", "", "/relative:path", "", ""},
        {"1http://x/y", "", "", "", "", "1http://x/y", "", ""},
        {"//host/p", "", "", "host", "", "/p", "", ""},
        {"", "", "", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const UrlParts parts = splitUrl(c.url);
        EXPECT_EQ(parts.scheme, c.scheme);
        EXPECT_EQ(parts.userInfo, c.userInfo);
        EXPECT_EQ(parts.host, c.host);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_EQ(parts.path, c.path);
        EXPECT_EQ(parts.query, c.query);
        EXPECT_EQ(parts.fragment, c.fragment);
    }
}

// The scheme must stand at the very start and match whole: a leading space, a longer name such as
// "httpsx" or a later "https:" all fail. The colon is enough, no "//" is needed.
TEST(UrlTest, ASchemeIsTheSameInAnyLetterCase) {
    const struct {
        const char* url;
        bool https;
    } cases[] = {
        {"https://host/", true},
        {"HTTPS://host/", true},
        // The proxy rules' copy took only "https:" and "HTTPS:".
        {"Https://host/", true},
        {"hTtPs:", true},
        {"http://host/", false},
        {"httpsx://host/", false},
        {" https://host/", false},
        {"host/https://x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(hasScheme(c.url, "https"), c.https);
    }
}

// Each test of ctest runs in a process of its own: the environment is the test's.
void setVariables(std::initializer_list<std::pair<const char*, const char*>> variables) {
    // Cleared first, so neither the shell that runs the tests nor an earlier setVariables call in
    // the same process can decide a result.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"})
        ::unsetenv(name);
    for (const auto& [name, value] : variables) ::setenv(name, value, 1);
}

TEST(EnvironmentProxyTest, TheVariableFollowsTheSchemeInAnyLetterCase) {
    // Two different proxies, so the value returned tells which variable was read.
    setVariables({{"https_proxy", "http://secure.example:1"}, {"http_proxy", "http://plain.example:2"}});
    const struct {
        const char* url;
        const char* proxy;
    } cases[] = {
        {"https://updates.example/api", "http://secure.example:1"},
        {"HTTPS://updates.example/api", "http://secure.example:1"},
        {"Https://updates.example/api", "http://secure.example:1"},
        {"http://updates.example/api", "http://plain.example:2"},
        {"HTTP://updates.example/api", "http://plain.example:2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const char* variable = environmentProxyVariable(c.url);
        // Stops here on null, before the pointer is compared as a string.
        ASSERT_NE(variable, nullptr);
        EXPECT_STREQ(variable, c.proxy);
        EXPECT_EQ(environmentProxy(c.url), c.proxy);
        // With a variable set for the scheme, the lookup of system proxies has to name the
        // environment as its source.
        EXPECT_EQ(systemProxies(c.url).source, ProxySource::environment);
    }
}

TEST(EnvironmentProxyTest, NoProxyExemptsTheUrlsHost) {
    // The entry has a space, a leading dot and capitals on purpose. It must exempt
    // internal.example itself and the hosts under it, on any port, but not notinternal.example,
    // which merely ends in the same letters.
    setVariables({{"https_proxy", "http://proxy.example:3128"}, {"no_proxy", " .Internal.Example, 10.0.0.1"}});
    const struct {
        const char* url;
        bool exempt;
    } cases[] = {
        {"https://updates.internal.example/api", true},
        {"https://internal.example:8443/", true},
        {"Https://user:pw@INTERNAL.example/", true},
        {"https://10.0.0.1/x", true},
        {"https://notinternal.example/", false},
        {"https://updates.example/?next=https://internal.example/", false},
        {"https://updates.example#internal.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // An exempt host gives an empty string. The last two URLs mention the exempt host only in
        // the query or fragment, so they still go through the proxy.
        EXPECT_EQ(environmentProxy(c.url), c.exempt ? "" : "http://proxy.example:3128");
    }
}

// White space is judged by whole characters, not bytes: the zero width space and the thin space
// differ only in their third byte, yet one stays and the other goes. Space inside the text is
// kept.
TEST(TextTest, TrimSpaceTakesUnicodeWhiteSpaceFromBothEnds) {
    const struct {
        // Some literals below are split in two because a hex escape takes in every hex digit that
        // follows; "\xA0" joined to "2.1.0" would read the 2 as part of the escape.
        const char* text;
        const char* trimmed;
    } cases[] = {
        {"2.1.0\n", "2.1.0"},
        {" \t2.1.0 \r\n", "2.1.0"},
        {"\xC2\xA0" "2.1.0\xE3\x80\x80", "2.1.0"},   // no-break space, ideographic space
        {"\xE2\x80\xA8" "a b\xE2\x80\x89", "a b"},    // line separator, thin space
        {"\xE2\x80\x8B" "1", "\xE2\x80\x8B" "1"},     // zero width space is no white space
        {"\xC3\xA7 ", "\xC3\xA7"},                    // a letter of two bytes before the space
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trimSpace(c.text), c.trimmed);
    }
}

}  // namespace
}  // namespace tarvo
