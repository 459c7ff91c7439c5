// Whether the window can have a display, asked of the display's own client
// library rather than of the window toolkit: a connection opened and closed
// again, a few milliseconds, where loading the toolkit to learn the same
// takes a tenth of a second and more. The start asks it before anything else,
// so that a start that cannot show its window changes nothing.
#pragma once

#include <chrono>

namespace tarvo {

enum class DisplayAnswer {
    reachable,  // a display server accepted a connection
    absent,     // none is named, or none accepted
    unknown,    // a server took the connection and did not answer within the limit
};

// Any thread; waits at most `limit`. A connection attempt that outlives the
// limit is left to end by itself on a thread of its own.
DisplayAnswer probeDisplay(std::chrono::milliseconds limit);

}  // namespace tarvo
