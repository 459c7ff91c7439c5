// What the program writes and compares under the user's locale. gtk_init
// adopts the locale of the environment for its whole process: the launcher
// keeps the window in a process of its own, and its formatting and comparisons
// hold under any locale all the same, as here, with the window in this process. Both locales of the table
// write a decimal comma; Turkish also folds "I" to a dotless "ı". Needs a
// display (run under xvfb-run) and the locales (scripts/deps generates them).
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "payload.h"
#include "progress_text.h"
#include "splash.h"
#include "gtk/webview_gtk.h"

namespace tarvo {
namespace {

class UnderLocale : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        for (const char* name : {"LANG", "LC_ALL"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, GetParam(), 1);
        }
        // As the program starts: the window first, whose gtk_init adopts the
        // environment's locale. That happens once per process; a later row of
        // the table, in the same process, is adopted as gtk_init does it.
        s = newSplash();
        const char* adopted = std::setlocale(LC_ALL, "");
        ASSERT_NE(adopted, nullptr) << GetParam() << " is not installed: run scripts/deps";
        ASSERT_STREQ(adopted, GetParam());
        ASSERT_STREQ(std::localeconv()->decimal_point, ",") << "the locale would not show the fault";
    }
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    std::unique_ptr<splash> s;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_P(UnderLocale, ByteCountsAndRatesAreWrittenWithAPoint) {
    struct {
        std::string got;
        const char* want;
    } cases[] = {
        {fmtBytes(1280), "1.2 KB"},  // 1.25 is an exact tie: the even digit wins
        {fmtBytes(1792), "1.8 KB"},
        {fmtBytes(-2048), "-2048.0 B"},
        {fmtBytes(INT64_MAX), "8388608.0 TB"},  // no digit grouping either
        {fmtSpeed(1536.9), "1.5 KB/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Content codings compare so (header names are the HTTP client's own lookup).
TEST_P(UnderLocale, HeaderNamesFoldOnlyAsciiLetters) {
    EXPECT_TRUE(equalsIgnoringAsciiCase("X-Signature-Ed25519", "X-SIGNATURE-ED25519"));
    EXPECT_TRUE(equalsIgnoringAsciiCase("X-Signature-Ed25519", "x-signature-ed25519"));
    EXPECT_TRUE(equalsIgnoringAsciiCase("gzip", "GZIP"));
    EXPECT_FALSE(equalsIgnoringAsciiCase("X-Signature-Ed25519", "X-S\u0131gnature-Ed25519"));  // dotless ı is not i
    EXPECT_FALSE(equalsIgnoringAsciiCase("X-Signature-Ed25519", "X-S\u0130GNATURE-ED25519"));  // nor is İ
}

TEST_P(UnderLocale, ASignalIsNamedInLowerCase) {
    // "Interrupt": the Turkish locale lowers "I" to a dotless "ı", which no single byte holds.
    auto r = run("/bin/sh", {"-c", "kill -INT $$"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "/bin/sh: signal: interrupt ()");
}

TEST_P(UnderLocale, ThePageShowsTheDetailWithAPoint) {
    onDownloadProgress(*s, 1280, 1 << 20, 1536.9);
    const std::string shown = gtk::evaluateForTest(*s->w, R"(document.getElementById("detail").textContent)");
    EXPECT_EQ(nlohmann::json::parse(shown, nullptr, false), "1.2 KB / 1.0 MB · 1.5 KB/s") << shown;
}

INSTANTIATE_TEST_SUITE_P(Locales, UnderLocale, testing::Values("tr_TR.UTF-8", "de_DE.UTF-8"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, 5);
                         });

}  // namespace
}  // namespace tarvo
