#include "splash.h"

#include <cassert>
#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "base64.h"
#include "platform/frameless.h"

namespace tarvo {

namespace {

constexpr std::string_view kTitle = "TARVO";
constexpr int kWidth = 440;
constexpr int kHeight = 300;
constexpr std::string_view kLogoPlaceholder = "__LOGO__";

}  // namespace

std::string callScript(std::string_view function, std::string_view argument) {
    // The replace handler turns bytes that are not UTF-8 into U+FFFD instead of
    // throwing, so the page always receives a well-formed string literal.
    std::string literal = nlohmann::json(std::string(argument))
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string script;
    script.reserve(function.size() + literal.size() + 2);
    script.append(function).append("(").append(literal).append(")");
    return script;
}

std::string progressScript(double value) {
    // The form of %g, with the shortest digits that read back as the same
    // double: exponent form outside 1e-4 <= |x| < 1e6 (at least two exponent
    // digits, with their sign), plain otherwise. to_chars never looks at the
    // locale, so a Turkish desktop's decimal comma cannot reach the script.
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general);
    assert(ec == std::errc());
    return "setProgress(" + std::string(buf, end) + ")";
}

void splash::run() { w->run(); }

void splash::close() {
    WebView* view = w.get();
    view->dispatch([view] { view->terminate(); });
}

void splash::eval(std::string script) {
    WebView* view = w.get();
    view->dispatch([view, script = std::move(script)] { view->evaluate(script); });
}

void splash::call(std::string_view function, std::string_view argument) {
    eval(callScript(function, argument));
}

void splash::status(std::string_view text) { call("setStatus", text); }
void splash::errorState(std::string_view text) { call("setError", text); }
void splash::detail(std::string_view text) { call("setDetail", text); }
void splash::version(std::string_view text) { call("setVersion", text); }
void splash::progress(double value) { eval(progressScript(value)); }

void splash::applicationOpened() {
    WebView* view = w.get();
    view->dispatch([view] { view->yieldFocus(); });
}

void splash::waitShown(std::chrono::milliseconds limit) { (void)w->waitShown(limit); }

namespace {

// Builds the window and its page: title, fixed size, the frameless restyle, the
// built-in page with the logo inlined. UI thread. The window appears when the
// page has loaded, already in its final look.
void setUp(WebView& window) {
    window.setTitle(kTitle);
    window.setSize(kWidth, kHeight, WebView::SizeHint::fixed);
    frameless(window.nativeWindow());

    std::string page(assets::splashPage());
    if (auto at = page.find(kLogoPlaceholder); at != std::string::npos)
        page.replace(at, kLogoPlaceholder.size(), "data:image/png;base64," + b64Encode(assets::splashLogo()));
    window.setHtml(page);
}

}  // namespace

std::unique_ptr<WebView> newSplashWindow() {
    std::unique_ptr<WebView> window = createWebView();
    // Building the window and its engine view takes longer than the whole
    // installed road, so it is the loop's first work rather than done here: the
    // flow starts meanwhile, and what it queues runs after the set-up, on the
    // loaded page, in order.
    WebView* view = window.get();
    view->dispatch([view] { setUp(*view); });
    return window;
}

std::unique_ptr<splash> newSplash() { return std::make_unique<splash>(newSplashWindow()); }

}  // namespace tarvo
