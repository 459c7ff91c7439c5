#include "clock.h"

#include <mutex>
#include <random>
#include <thread>

namespace tarvo {

namespace {

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
    void sleepFor(std::chrono::milliseconds d) const override {
        if (d.count() > 0) std::this_thread::sleep_for(d);
    }
};

// std::random_device draws from the system's entropy; it is not promised to
// be safe to share between threads, hence the lock.
class SystemRandom final : public RandomSource {
public:
    std::uint64_t draw() override {
        std::lock_guard lock(mu_);
        return (static_cast<std::uint64_t>(device_()) << 32) ^ device_();
    }

private:
    std::mutex mu_;
    std::random_device device_;
};

}  // namespace

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

RandomSource& systemRandom() {
    static SystemRandom random;
    return random;
}

}  // namespace tarvo
