// The native restyle of the splash window: no title bar and no buttons, not in
// the task bar or pager, centred; the user cannot close it. Made before the
// window is first shown. One backend per platform (frameless_gtk.cpp here).
// Main thread only.
#pragma once

namespace tarvo {

// Does nothing for nullptr; otherwise restyles the native window (GtkWindow*).
void frameless(void* nativeWindow);

}  // namespace tarvo

extern "C" void tarvo_make_frameless(void* nativeWindow);
