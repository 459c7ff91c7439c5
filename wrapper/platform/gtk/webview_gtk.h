// Extras of the GTK web view that only the window tests use, in a library of
// their own (tarvo_window_testing, gtk/webview_gtk_testing.cpp) that no
// program links. The program itself sees the window through webview.h alone.
#pragma once

#include <string>
#include <string_view>

#include "platform/webview.h"

namespace tarvo::gtk {

// UI thread. Queues an evaluation of `script` behind the work already
// dispatched to `view`, runs the event loop until its result has arrived and
// returns the result as JSON text ("null" for undefined). A script error gives
// "error: " and its message; no answer within `timeoutMs` gives "timeout".
// A terminate() queued earlier ends one run of the loop, which is then run
// again. `view` must come from createWebView().
std::string evaluateForTest(WebView& view, std::string_view script, unsigned timeoutMs = 10000);

}  // namespace tarvo::gtk
