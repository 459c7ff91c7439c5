// The built-in page in the real web view, driven through the real bridge, and
// the real window under X. Needs a display (run under xvfb-run).
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "base64.h"
#include "splash.h"
#include "gtk/webview_gtk.h"

namespace tarvo {
namespace {

using nlohmann::json;

// Parses the script's result as JSON, so a script must end in an expression whose value can be
// written that way. A bad result is recorded as a failure together with the script and its text,
// and the discarded value is still returned: ASSERT_ macros cannot be used in a function that
// returns a value.
json evaluate(splash& s, std::string_view script) {
    const std::string result = gtk::evaluateForTest(*s.w, script);
    // The last argument turns exceptions off; text that is not JSON gives a discarded value
    // instead of ending the test with a throw.
    json value = json::parse(result, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << script << " gave " << result;
    return value;
}

// Records the texts that the page writes into the bar's width: reading the
// width back gives the browser's normalised form ("50%" for "50.0%").
const char* const kRecordBarWidth = R"((() => {
  const style = document.getElementById("bar").style;
  let proto = Object.getPrototypeOf(style);
  while (!Object.getOwnPropertyDescriptor(proto, "width")) proto = Object.getPrototypeOf(proto);
  const width = Object.getOwnPropertyDescriptor(proto, "width");
  window.barWrites = [];
  Object.defineProperty(style, "width", {
    get() { return width.get.call(this); },
    set(value) { barWrites.push(String(value)); width.set.call(this, value); },
  });
})())";

// What the page shows, as far as the flow can change it; "bar" is the last
// width the page wrote, "" when none.
const char* const kSnapshot = R"((() => {
  const $ = (id) => document.getElementById(id);
  const style = (id) => getComputedStyle($(id));
  return {
    status: $("status").textContent,
    statusClass: $("status").className,
    statusColor: style("status").color,
    statusWeight: style("status").fontWeight,
    spinner: style("spinner").display,
    track: style("barwrap").display,
    trackClass: $("barwrap").className,
    bar: barWrites.length ? barWrites[barWrites.length - 1] : "",
    detail: $("detail").textContent,
    version: $("ver").textContent,
  };
})())";

// Colours in the form getComputedStyle reports, not as the style sheet writes them: #6B7280 is
// 107, 114, 128 and #D50000 is 213, 0, 0.
constexpr const char* kMuted = "rgb(107, 114, 128)";
constexpr const char* kError = "rgb(213, 0, 0)";

// Keys must match those of kSnapshot. Tests copy this object, alter the fields a call should
// change and compare the whole, so a change to some other field fails too.
json initialState() {
    return {{"status", "Güncelleme denetleniyor…"},
            {"statusClass", "status"},
            {"statusColor", kMuted},
            {"statusWeight", "500"},
            {"spinner", "block"},
            {"track", "none"},
            {"trackClass", "barwrap"},
            {"bar", ""},
            {"detail", ""},
            {"version", ""}};
}

// The process's first splash, the only one the restyle applies to (as in the
// program, which makes one per process); it is kept for the window tests.
class FirstSplash : public testing::Environment {
public:
    // How the window was each time it was mapped.
    struct Mapping {
        // All three values are read inside the "map" handler, because they may have changed by the
        // time a test looks.
        bool decorated;
        GdkWindowTypeHint hint;
        bool pageLoading;
    };
    // Static because the signal handler captures nothing and can reach only static data. It grows
    // through the whole run and is not cleared between tests.
    static inline std::vector<Mapping> mappings;

    // Global environments are set up before the first test, so no fixture can make a splash ahead
    // of this one.
    void SetUp() override {
        splash_ = newSplash();
        // Queued behind the window's set-up, and so connected before its page
        // can have loaded.
        WebView* view = splash_->w.get();
        // The raw pointer is copied into the queued work; splash_ owns the view and keeps it until
        // TearDown.
        view->dispatch([view] {
            // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can
            // cast. That works only while the lambda captures nothing.
            g_signal_connect(view->nativeWindow(), "map", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                                 GtkWindow* window = GTK_WINDOW(widget);
                                 WebKitWebView* page = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(widget)));
                                 mappings.push_back({bool(gtk_window_get_decorated(window)),
                                                     gtk_window_get_type_hint(window),
                                                     bool(webkit_web_view_is_loading(page))});
                             }),
                             nullptr);
        });
    }
    // Destroys the window after the last test but still inside the test run, rather than during
    // static destruction at exit.
    void TearDown() override { splash_.reset(); }
    // Valid only between SetUp and TearDown; outside them it would dereference a null pointer.
    static splash& get() { return *splash_; }

private:
    static inline std::unique_ptr<splash> splash_;
};
// Registered during static initialisation, ahead of the test run. GoogleTest takes ownership of
// the environment, so nothing here deletes it; the variable exists only for its initialiser's
// effect.
[[maybe_unused]] testing::Environment* const firstSplash = testing::AddGlobalTestEnvironment(new FirstSplash);

// A fresh splash per test, so that every test starts from the page's first state.
class SplashPage : public testing::Test {
protected:
    // The recorder has to be queued before any progress call, or that call's width would be
    // missed. kSnapshot also reads barWrites, which does not exist until this script has run.
    void SetUp() override {
        s = newSplash();
        s->eval(kRecordBarWidth);
    }
    // Takes effect after the calls already queued on the splash, so a test can change something
    // and read the state at once, without waiting.
    json state() { return evaluate(*s, kSnapshot); }
    std::unique_ptr<splash> s;
};

TEST_F(SplashPage, StartsInItsFirstState) {
    EXPECT_EQ(state(), initialState());
    // An element inside a hidden one has no used width in pixels, so the track is switched on for
    // the reading and off again afterwards.
    EXPECT_EQ(evaluate(*s, R"((() => {
      const track = document.getElementById("barwrap");
      track.classList.add("on");
      const width = getComputedStyle(document.getElementById("bar")).width;
      track.classList.remove("on");
      return width;
    })())"), "0px") << "the bar starts empty";
    EXPECT_EQ(evaluate(*s, "document.documentElement.lang"), "tr");
    EXPECT_EQ(evaluate(*s, "document.characterSet"), "UTF-8");
}

TEST_F(SplashPage, ShowsTheBuiltInLogoAsADataUrl) {
    // The attribute is read instead of img.src to get the text exactly as the page holds it. Only
    // the height is rounded, since scaling leaves it fractional.
    const json logo = evaluate(*s, R"((() => {
      const img = document.querySelector("img.logo");
      return {src: img.getAttribute("src"), alt: img.alt, natural: [img.naturalWidth, img.naturalHeight],
              shown: [img.getBoundingClientRect().width, Math.round(img.getBoundingClientRect().height)]};
    })())");
    EXPECT_EQ(logo["src"], "data:image/png;base64," + b64Encode(assets::splashLogo()));
    EXPECT_EQ(logo["alt"], "TARVO");
    // A data URL that is present but cannot be decoded leaves both natural sizes at 0, which
    // comparing the src text alone would not show.
    EXPECT_EQ(logo["natural"], json::array({488, 124})) << "the image did not decode";
    // The height follows from the image's proportions: 168 * 124 / 488 = 42.69, which rounds to
    // 43.
    EXPECT_EQ(logo["shown"], json::array({168, 43}));
}

TEST_F(SplashPage, UsesThePalette) {
    // The engine may expose user-select only under its webkit prefix; the unprefixed property is
    // then undefined and the script falls back to the other.
    const json palette = evaluate(*s, R"((() => {
      const root = getComputedStyle(document.documentElement);
      const color = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
      document.getElementById("barwrap").classList.add("on");
      return {
        vars: ["--primary", "--muted", "--track", "--error"].map((p) => root.getPropertyValue(p).trim()),
        body: color("body", "backgroundColor"),
        spinnerRing: color("#spinner", "borderRightColor"),
        spinnerTop: color("#spinner", "borderTopColor"),
        track: color("#barwrap", "backgroundColor"),
        bar: color("#bar", "backgroundColor"),
        detail: color("#detail", "color"),
        version: color("#ver", "color"),
        spin: [color("#spinner", "animationDuration"), color("#spinner", "animationTimingFunction"),
               color("#spinner", "animationIterationCount")],
        barTransition: [color("#bar", "transitionProperty"), color("#bar", "transitionDuration"),
                        color("#bar", "transitionTimingFunction")],
        overflow: color("body", "overflow"),
        select: color("body", "userSelect") || color("body", "webkitUserSelect"),
      };
    })())");
    // Custom properties come back as written in the style sheet, hence hex here and rgb() below
    // for the same colours: #1496D2 is 20, 150, 210 and #E5E7EB is 229, 231, 235.
    EXPECT_EQ(palette["vars"], json::array({"#1496D2", "#6B7280", "#E5E7EB", "#D50000"}));
    EXPECT_EQ(palette["body"], "rgb(255, 255, 255)");
    EXPECT_EQ(palette["spinnerRing"], "rgb(229, 231, 235)");
    // The top side differs from the ring's colour; without that the rotation could not be seen.
    EXPECT_EQ(palette["spinnerTop"], "rgb(20, 150, 210)");
    EXPECT_EQ(palette["track"], "rgb(229, 231, 235)");
    EXPECT_EQ(palette["bar"], "rgb(20, 150, 210)");
    EXPECT_EQ(palette["detail"], kMuted);
    EXPECT_EQ(palette["version"], kMuted);
    EXPECT_EQ(palette["spin"], json::array({"0.8s", "linear", "infinite"}));
    // Because the width is animated, a computed width read just after a change may still be on its
    // way. The progress tests therefore compare the text written, not the width displayed.
    EXPECT_EQ(palette["barTransition"], json::array({"width", "0.15s", "ease"}));
    EXPECT_EQ(palette["overflow"], "hidden");
    EXPECT_EQ(palette["select"], "none");
}

// A negative value selects the spinner, any other the track with a percentage to one decimal:
// 0.12345 is written as "12.3%", and 1.5 is held at "100.0%".
TEST_F(SplashPage, ProgressMovesTheBarOrBringsBackTheSpinner) {
    // The rows share one page and depend on their order: the second -1 expects the "100.0%" that
    // the row before it wrote.
    struct {
        double value;
        const char* spinner;
        const char* track;
        const char* bar;
    } steps[] = {
        {-1, "block", "none", ""},  // nothing shown yet: the bar keeps its first width
        {0, "none", "block", "0.0%"},
        {0.12345, "none", "block", "12.3%"},
        {5e-05, "none", "block", "0.0%"},
        {1.0 / 3, "none", "block", "33.3%"},
        {0.1225, "none", "block", "12.2%"},  // 12.25 is an exact tie: the even digit wins
        {0.1275, "none", "block", "12.8%"},
        {1, "none", "block", "100.0%"},
        {-1, "block", "none", "100.0%"},  // hides the track, leaves the width
        {1.5, "none", "block", "100.0%"},
    };
    for (const auto& step : steps) {
        // Names the failing step in the output by the script it stands for.
        SCOPED_TRACE(progressScript(step.value));
        s->progress(step.value);
        // One snapshot serves all the checks of a step, so they describe the same moment.
        const json now = state();
        EXPECT_EQ(now["spinner"], step.spinner);
        EXPECT_EQ(now["track"], step.track);
        EXPECT_EQ(now["bar"], step.bar);
        EXPECT_EQ(now["status"], "Güncelleme denetleniyor…") << "progress must not touch the status";
    }
}

TEST_F(SplashPage, ErrorLookLastsUntilTheNextStatus) {
    // Shows the track first, so that the error has something to hide; from the first state a
    // hidden track would prove nothing.
    s->progress(0.5);
    s->errorState("İndirme başarısız: bağlantı koptu");
    json expected = initialState();
    expected["status"] = "İndirme başarısız: bağlantı koptu";
    expected["statusClass"] = "status error";
    expected["statusColor"] = kError;
    expected["statusWeight"] = "600";
    expected["spinner"] = "none";
    // The error hides the track but does not rewrite the width, so the last text written stays.
    expected["bar"] = "50.0%";
    EXPECT_EQ(state(), expected);

    // The muted look comes back; spinner and track stay hidden.
    s->status("Kuruluyor…");
    expected["status"] = "Kuruluyor…";
    expected["statusClass"] = "status";
    expected["statusColor"] = kMuted;
    expected["statusWeight"] = "500";
    EXPECT_EQ(state(), expected);

    // A status alone does not bring the spinner back; it takes the next progress call, and a
    // negative one still leaves the recorded "50.0%" in place.
    s->progress(-1);
    expected["spinner"] = "block";
    EXPECT_EQ(state(), expected);
}

TEST_F(SplashPage, DetailAndVersionLines) {
    s->detail("1.5 KB · 750.0 B/s");
    s->version("v1.4.0");
    json expected = initialState();
    expected["detail"] = "1.5 KB · 750.0 B/s";
    expected["version"] = "TARVO v1.4.0";
    EXPECT_EQ(state(), expected);

    // An empty version has to clear the line completely. If the "TARVO " prefix were still added,
    // the comparison with the first state would fail.
    s->version("");
    s->detail("");
    EXPECT_EQ(state(), initialState());
}

TEST_F(SplashPage, TextsAreShownAsTextNotMarkup) {
    // U+2028 and U+2029 reach the page raw inside the literal, which the engine takes.
    const std::string tricky =
        "say \"hi\" \\ C:\\dir\\\nnext line\r\t<b>bold</b> & &amp; </script> \u2028 \u2029";
    s->status(tricky);
    s->detail(tricky);
    s->version(tricky);
    const json shown = evaluate(*s, R"(["status", "detail", "ver"].map((id) => {
      const e = document.getElementById(id);
      return [e.textContent, e.childElementCount];
    }))");
    // The text must come back unchanged, line breaks and quotes included, and a child count of 0
    // shows that <b> did not become an element.
    EXPECT_EQ(shown, json::array({json::array({tricky, 0}), json::array({tricky, 0}),
                                  json::array({"TARVO " + tricky, 0})}));

    // The byte FF cannot occur in UTF-8 and arrives as U+FFFD, whose encoding is EF BF BD. The
    // space after each escape matters: a hex escape takes in every hex digit that follows, and
    // "ba" would be two more.
    s->errorState("bozuk \xff bayt");
    EXPECT_EQ(state()["status"], "bozuk \xEF\xBF\xBD bayt");
}

// Everything above is queued before the loop runs and before the page has
// loaded; this checks the order of many such changes, from two threads.
TEST_F(SplashPage, WorkQueuedBeforeTheLoopRunsTakesEffectInOrder) {
    // Has to come first, since the later calls look up seen.push in the page.
    s->eval("window.seen = []");
    for (int i = 0; i < 20; ++i) s->call("seen.push", "main " + std::to_string(i));
    // Started only after the main thread has queued its twenty calls, so the expected order is
    // fixed although two threads take part.
    std::thread flow([this] {
        for (int i = 0; i < 20; ++i) s->call("seen.push", "flow " + std::to_string(i));
        s->status("son");
    });
    // Joining before the first evaluate ensures that everything the thread does is queued before
    // the loop runs.
    flow.join();

    json expected = json::array();
    for (int i = 0; i < 20; ++i) expected.push_back("main " + std::to_string(i));
    for (int i = 0; i < 20; ++i) expected.push_back("flow " + std::to_string(i));
    EXPECT_EQ(evaluate(*s, "seen"), expected);
    EXPECT_EQ(state()["status"], "son");
}

TEST_F(SplashPage, CloseStopsTheLoopAfterEarlierWork) {
    s->status("Hazırlanıyor…");
    s->progress(0.75);
    // Called before the loop runs: the stop has to wait its turn behind the two changes above, and
    // must not be forgotten when run() starts later.
    s->close();
    // If the stop were lost, run() would never return; the watchdog ends it.
    struct Watchdog {
        WebView* view;
        bool fired = false;
    } watchdog{s->w.get()};
    const guint timer = g_timeout_add_seconds(
        20,
        [](gpointer data) -> gboolean {
            auto* dog = static_cast<Watchdog*>(data);
            // Set before the loop is stopped, so that after run() returns the test can tell this
            // stop from the one close() asked for.
            dog->fired = true;
            dog->view->terminate();
            return G_SOURCE_REMOVE;
        },
        &watchdog);
    s->run();
    ASSERT_FALSE(watchdog.fired) << "close() did not stop the loop";
    // Reached only when the timer has not fired; a fired timer has already removed itself and its
    // id would be unknown. It must go before the function ends, because it points at a local
    // variable.
    g_source_remove(timer);

    // Reading the state runs the loop again, so the page has to remain usable after a close.
    const json now = state();
    EXPECT_EQ(now["status"], "Hazırlanıyor…");
    EXPECT_EQ(now["bar"], "75.0%");
}

// The cast passes a null pointer through, so callers can still test the result for null.
GtkWindow* windowOf(splash& s) { return GTK_WINDOW(s.w->nativeWindow()); }

TEST(SplashWindow, IsAFixedFramelessSplashOf440By300) {
    splash& s = FirstSplash::get();
    // The page is given the window's size when the window is mapped, just after
    // its load; asking again lets the window settle.
    json inner = evaluate(s, "[innerWidth, innerHeight]");
    // Repeats only while the size is still 0 by 0, at most 50 more times. A wrong size that is not
    // zero ends the loop and fails the comparison below.
    for (int i = 0; i < 50 && inner == json::array({0, 0}); ++i) inner = evaluate(s, "[innerWidth, innerHeight]");
    GtkWindow* window = windowOf(s);
    ASSERT_NE(window, nullptr);

    EXPECT_STREQ(gtk_window_get_title(window), "TARVO");
    EXPECT_FALSE(gtk_window_get_resizable(window));
    EXPECT_FALSE(gtk_window_get_decorated(window));
    EXPECT_EQ(gtk_window_get_type_hint(window), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window));
    EXPECT_TRUE(gtk_window_get_skip_pager_hint(window));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));

    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 440);
    EXPECT_EQ(height, 300);
    EXPECT_EQ(inner, json::array({440, 300})) << "the page must fill the window";

    // Centred on the screen.
    GdkRectangle screen{};
    // The geometry carries the monitor's own offset, which is not zero for every layout with
    // several monitors. On a 1280 by 1024 monitor at the origin the window belongs at x = 420, y =
    // 362.
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    // One pixel of tolerance covers the rounding when the space left over is odd.
    EXPECT_NEAR(x, screen.x + (screen.width - 440) / 2, 1);
    EXPECT_NEAR(y, screen.y + (screen.height - 300) / 2, 1);
}

TEST(SplashWindow, AppearsOnceStyledWithItsPageLoaded) {
    splash& s = FirstSplash::get();
    evaluate(s, "document.title");  // lets the window settle
    // Must stop the test when it fails, as front() on an empty vector is undefined. The count
    // covers the run so far, including what earlier tests did with this window.
    ASSERT_EQ(FirstSplash::mappings.size(), 1u) << "mapped during its set-up, or more than once";
    const auto& first = FirstSplash::mappings.front();
    EXPECT_FALSE(first.decorated);
    EXPECT_EQ(first.hint, GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
    EXPECT_FALSE(first.pageLoading) << "a blank box before the page";
}

TEST(SplashWindow, TakesTheFocusOnlyUntilTheApplicationIsOpened) {
    GtkWindow* before = windowOf(FirstSplash::get());
    EXPECT_TRUE(gtk_window_get_accept_focus(before));
    EXPECT_TRUE(gtk_window_get_focus_on_map(before));

    // A second splash, so that the shared one keeps its focus settings for the other tests.
    auto after = newSplash();
    // Called before the loop has run for this splash, so the window must come up already refusing
    // the focus.
    after->applicationOpened();
    evaluate(*after, "document.title");
    GtkWindow* window = windowOf(*after);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
    EXPECT_FALSE(gtk_window_get_accept_focus(window));
    EXPECT_FALSE(gtk_window_get_focus_on_map(window));
}

TEST(SplashWindow, RefusesToBeClosedFromOutside) {
    splash& s = FirstSplash::get();
    GtkWindow* window = windowOf(s);
    bool destroyed = false;
    // The swapped form passes the address of the flag as the handler's first argument, which is
    // why the lambda takes a bool* and no widget.
    const gulong handler = g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](bool* flag) { *flag = true; }),
                                                    &destroyed);
    // Only queues the request; nothing would be proved without running the loop afterwards.
    gtk_window_close(window);  // what the window manager's close button asks for
    EXPECT_EQ(evaluate(s, "document.title"), "TARVO");  // runs the loop past the close request
    EXPECT_FALSE(destroyed);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
    // The window outlives this test, while the handler points at a local variable.
    g_signal_handler_disconnect(window, handler);
}

}  // namespace
}  // namespace tarvo
