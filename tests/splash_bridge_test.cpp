// The splash bridge without a display: the exact scripts it queues, their
// order, and the codecs and assets that newSplash builds the page from.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "assets.h"
#include "base64.h"
#include "splash.h"
#include "test_support.h"

namespace tarvo {
namespace {

using namespace std::string_literals;

// The digits are the fewest that read back as the same double, so 123456.7 keeps all seven of its
// digits where a plain %g would cut them to six. The form follows the decimal exponent: below -4
// or from 6 upwards it is scientific, with at least two exponent digits. So 0.0001 stays as it is
// and 0.00005 becomes 5e-05, while 123456 stays and 1234567 becomes 1.234567e+06.
TEST(SplashProgressScript, WritesShortestDigitsInTheFormOfPercentG) {
    struct {
        double value;
        const char* script;
    } cases[] = {
        {-1, "setProgress(-1)"},
        {0, "setProgress(0)"},
        {-0.0, "setProgress(-0)"},
        {0.5, "setProgress(0.5)"},
        {1, "setProgress(1)"},
        {1.5, "setProgress(1.5)"},
        {1.0 / 3, "setProgress(0.3333333333333333)"},
        {0.00005, "setProgress(5e-05)"},
        {1e-5, "setProgress(1e-05)"},
        {0.0001, "setProgress(0.0001)"},
        {0.00009999999999999999, "setProgress(9.999999999999999e-05)"},
        {123456, "setProgress(123456)"},
        {123456.7, "setProgress(123456.7)"},
        {999999.9999999999, "setProgress(999999.9999999999)"},
        {1e6, "setProgress(1e+06)"},
        {1234567, "setProgress(1.234567e+06)"},
        {1e21, "setProgress(1e+21)"},
        {1e100, "setProgress(1e+100)"},
        {-2.5e-7, "setProgress(-2.5e-07)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(progressScript(c.value), c.script);
    }
}

// Quotes, backslashes and control characters are escaped; other valid UTF-8 and the characters <,
// > and & pass through unchanged. A literal such as "a\xff" "b" is split because a hex escape
// would otherwise swallow the b as a further digit.
TEST(SplashCallScript, PassesTheArgumentAsAJsonStringLiteral) {
    struct {
        // A std::string, not a char pointer, so that the row with an embedded NUL keeps all three
        // of its bytes.
        std::string argument;
        std::string script;
    } cases[] = {
        {"", R"(setStatus(""))"},
        {"İndiriliyor…", R"(setStatus("İndiriliyor…"))"},
        {R"(say "hi")", R"(setStatus("say \"hi\""))"},
        {R"(C:\dir\)", R"(setStatus("C:\\dir\\"))"},
        {"a\nb\r\tc", R"(setStatus("a\nb\r\tc"))"},
        {"a\0b"s, R"(setStatus("a\u0000b"))"},
        {"\x01\x1f", R"(setStatus("\u0001\u001f"))"},
        {"</script><b>&amp;", R"(setStatus("</script><b>&amp;"))"},
        // Bytes that are not UTF-8 become U+FFFD.
        {"a\xff" "b", "setStatus(\"a\xEF\xBF\xBD" "b\")"},
        {"\x80z", "setStatus(\"\xEF\xBF\xBDz\")"},
        {"cut \xC3", "setStatus(\"cut \xEF\xBF\xBD\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argument));
        EXPECT_EQ(callScript("setStatus", c.argument), c.script);
    }
}

// Each operation calls its own page function through the process-wide splash.
TEST(SplashOperations, CallTheirPageFunctions) {
    test::RecordedSplash recorded;
    splash& s = recorded.bridge();
    s.status("a");
    s.errorState("b");
    s.detail("c");
    s.version("v1.2.3");
    s.progress(0.25);
    // eval passes its text on as it is, with no quoting and no function name added.
    s.eval("raw()");
    // Comparing the whole list also catches a script that is queued twice, out of order or in
    // excess.
    EXPECT_EQ(recorded.view().scripts(),
              (std::vector<std::string>{R"(setStatus("a"))", R"(setError("b"))", R"(setDetail("c"))",
                                        R"(setVersion("v1.2.3"))", "setProgress(0.25)", "raw()"}));
    EXPECT_EQ(recorded.view().terminations(), 0);
}

// A web view that only queues, as the real one does until its loop runs, and
// logs what the queued work does to it.
class QueueingWebView : public WebView {
public:
    void setTitle(std::string_view) override {}
    void setSize(int, int, SizeHint) override {}
    void setHtml(std::string_view) override {}
    void* nativeWindow() override { return nullptr; }
    void dispatch(std::function<void()> fn) override { queue.push_back(std::move(fn)); }
    // Copies the text, since a string_view does not keep the script alive until the log is read.
    void evaluate(std::string_view script) override { log.emplace_back(script); }
    void run() override {
        while (!queue.empty()) {
            // The function leaves the queue before it is called, so it may dispatch more work
            // safely; such work runs later in this same loop.
            auto fn = std::move(queue.front());
            queue.pop_front();
            fn();
            // Checked after each call, so whatever was queued behind a terminate stays in the
            // queue and never reaches the log.
            if (stopped) return;
        }
    }
    void terminate() override {
        // Logged among the scripts, so that a test can see where in the order the end came.
        log.emplace_back("<terminate>");
        stopped = true;
    }
    void yieldFocus() override { log.emplace_back("<yield focus>"); }
    bool waitShown(std::chrono::milliseconds) override { return true; }

    std::deque<std::function<void()>> queue;
    std::vector<std::string> log;
    bool stopped = false;
};

TEST(SplashOperations, OnlyQueueAndRunInOrderWithCloseLast) {
    auto owned = std::make_unique<QueueingWebView>();
    // Taken before ownership moves into the splash: moving the unique_ptr leaves the object at the
    // same address.
    QueueingWebView& view = *owned;
    splash s(std::move(owned));

    s.progress(0.5);
    s.detail("512.0 KB / 1.0 MB");
    s.errorState("hata");
    s.applicationOpened();
    s.close();
    EXPECT_TRUE(view.log.empty()) << "the bridge must not touch the page itself";
    // One entry for each of the five calls above, close included.
    EXPECT_EQ(view.queue.size(), 5u);

    s.run();
    EXPECT_EQ(view.log, (std::vector<std::string>{"setProgress(0.5)", R"(setDetail("512.0 KB / 1.0 MB"))",
                                                  R"(setError("hata"))", "<yield focus>", "<terminate>"}));
}

TEST(Base64, EncodesTheKnownAnswers) {
    struct {
        // The row "\xfb\xff" shows where the alphabets differ: its bits split into 62, 63 and 60,
        // which is +/8 in the standard one and -_8 in the URL-safe one.
        std::string bytes, standard, urlUnpadded;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8"},
        {"\0\0\0"s, "AAAA", "AAAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(b64Encode(c.bytes), c.standard);
        EXPECT_EQ(b64Encode(c.bytes, B64Alphabet::urlSafe, B64Padding::forbidden), c.urlUnpadded);
        // A failed decode becomes "<error>", which no row expects, so it shows up as a plain
        // mismatch.
        EXPECT_EQ(b64Decode(c.standard, B64Alphabet::standard, B64Padding::required).value_or("<error>"), c.bytes);
        EXPECT_EQ(b64Decode(c.urlUnpadded, B64Alphabet::urlSafe, B64Padding::forbidden).value_or("<error>"),
                  c.bytes);
    }
}

TEST(Base64, RoundTripsEveryByteInEveryForm) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(42);
    // Lengths 0 to 69 pass many times through each remainder modulo 3, which decides whether two,
    // one or no padding characters follow.
    for (std::size_t length = 0; length < 70; ++length) {
        std::string bytes(length, '\0');
        for (char& b : bytes) b = static_cast<char>(random() & 0xff);
        for (auto alphabet : {B64Alphabet::standard, B64Alphabet::urlSafe})
            for (auto padding : {B64Padding::required, B64Padding::forbidden}) {
                auto back = b64Decode(b64Encode(bytes, alphabet, padding), alphabet, padding);
                ASSERT_TRUE(back.has_value()) << "length " << length;
                EXPECT_EQ(*back, bytes) << "length " << length;
            }
    }
}

// Each byte string has just one accepted text per form. "Zh==" would also give f, as "Zg==" does,
// but h is 33 (100001) and leaves 0001 in the four unused bits, where g, 32, leaves zeros.
TEST(Base64, RejectsEveryTextThatIsNotACanonicalEncoding) {
    struct {
        const char* text;
        B64Alphabet alphabet;
        B64Padding padding;
    } cases[] = {
        {"Zg", B64Alphabet::standard, B64Padding::required},        // padding missing
        {"Zg=", B64Alphabet::standard, B64Padding::required},       // padding short
        {"Zg===", B64Alphabet::standard, B64Padding::required},     // padding long
        {"Z===", B64Alphabet::standard, B64Padding::required},      // one symbol cannot hold a byte
        {"====", B64Alphabet::standard, B64Padding::required},
        {"Zm9v=", B64Alphabet::standard, B64Padding::required},
        {"Zg==Zg==", B64Alphabet::standard, B64Padding::required},  // padding in the middle
        {"Zm8=Zm8=", B64Alphabet::standard, B64Padding::required},
        {"Zh==", B64Alphabet::standard, B64Padding::required},      // trailing bits not zero
        {"Zm9=", B64Alphabet::standard, B64Padding::required},
        {"Zm9v\n", B64Alphabet::standard, B64Padding::required},    // white space
        {"Zm 9v", B64Alphabet::standard, B64Padding::required},
        {"-_8=", B64Alphabet::standard, B64Padding::required},      // wrong alphabet
        {"+/8", B64Alphabet::urlSafe, B64Padding::forbidden},
        {"Zg==", B64Alphabet::urlSafe, B64Padding::forbidden},      // padding where none belongs
        {"Z", B64Alphabet::urlSafe, B64Padding::forbidden},
        {"Zh", B64Alphabet::urlSafe, B64Padding::forbidden},
        {"Zm\xc3\xa9", B64Alphabet::urlSafe, B64Padding::forbidden},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = b64Decode(c.text, c.alphabet, c.padding);
        // The message is built only when the assertion fails, which is when there is a value to
        // print; the return it causes also keeps error() below from being called on a success.
        ASSERT_FALSE(decoded.has_value()) << "decoded to " << testing::PrintToString(*decoded);
        EXPECT_TRUE(decoded.error().message().starts_with("illegal base64 data at input byte "))
            << decoded.error().message();
    }
}

TEST(SplashAssets, PageHoldsTheLogoPlaceholderOnce) {
    const std::string_view page = assets::splashPage();
    const auto first = page.find("__LOGO__");
    // Must stop the test here: npos + 1 wraps to 0, so the second search would find nothing either
    // and pass.
    ASSERT_NE(first, std::string_view::npos);
    EXPECT_EQ(page.find("__LOGO__", first + 1), std::string_view::npos);
}

TEST(SplashAssets, LogoIsA488By124RgbaPng) {
    const std::string_view png = assets::splashLogo();
    // 33 bytes are the 8-byte signature plus the whole IHDR chunk: length 4, type 4, data 13,
    // checksum 4. The fixed offsets read below all lie within them.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        // Without the cast a byte from 0x80 up could be sign-extended and overwrite the higher
        // bits. The width ends in the bytes 01 E8: 1 << 8 | 0xE8 is 256 + 232 = 488.
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    EXPECT_EQ(be32(16), 488u);
    EXPECT_EQ(be32(20), 124u);
    EXPECT_EQ(png[24], 8) << "bit depth";
    EXPECT_EQ(png[25], 6) << "colour type RGBA";
}

}  // namespace
}  // namespace tarvo
