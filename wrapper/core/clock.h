// Time and chance as the roads see them. The roads wait, time out and draw
// through these rather than through the standard clocks, so that a test can
// move time where a real wait would only pass it.
//
// Threads: the system's instances are shared and thread-safe; a test's are
// what the test makes them.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarvo {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time: deadlines and durations.
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Wall time, UTC: what is recorded, and compared with what was recorded.
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    // Blocks the calling thread for `d` (nothing for zero or less).
    virtual void sleepFor(std::chrono::milliseconds d) const = 0;
};

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // A number drawn uniformly from all 64-bit values.
    virtual std::uint64_t draw() = 0;
};

// The system's clocks and sleep.
const Clock& systemClock();
// Numbers from the system's entropy, unpredictable to anyone else.
RandomSource& systemRandom();

}  // namespace tarvo
