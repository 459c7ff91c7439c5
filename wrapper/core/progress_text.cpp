#include "progress_text.h"

#include <array>
#include <cassert>
#include <charconv>
#include <limits>

#include "splash.h"

namespace tarvo {

namespace {

constexpr std::array<const char*, 4> kUnits = {"B", "KB", "MB", "GB"};
constexpr double kStep = 1024;

// "%.1f <unit>" with a point whatever the process's locale: gtk_init adopts the
// user's, and Turkish printf writes "1,2". to_chars rounds the exact binary
// value correctly, ties to even, as glibc's printf does.
std::string oneDecimal(double x, const char* unit) {
    char buf[512];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
    assert(ec == std::errc());  // the largest double has 309 digits before the point
    return std::string(buf, end) + " " + unit;
}

}  // namespace

std::string fmtBytes(std::int64_t n) {
    double x = static_cast<double>(n);
    for (const char* unit : kUnits) {
        if (x < kStep) return oneDecimal(x, unit);
        x /= kStep;
    }
    return oneDecimal(x, "TB");
}

std::string fmtSpeed(double bytesPerSecond) {
    // Truncated toward zero; a value no int64 holds is clamped, never undefined.
    std::int64_t n = 0;
    if (bytesPerSecond >= 0x1p63) n = std::numeric_limits<std::int64_t>::max();
    else if (bytesPerSecond <= -0x1p63) n = std::numeric_limits<std::int64_t>::min();
    else if (bytesPerSecond == bytesPerSecond) n = static_cast<std::int64_t>(bytesPerSecond);
    return fmtBytes(n) + "/s";
}

void onDownloadProgress(splash& s, std::int64_t done, std::int64_t total, double bytesPerSecond) {
    if (total > 0) {
        // The bar is queued before the detail line, so the page applies them in that order.
        s.progress(static_cast<double>(done) / static_cast<double>(total));
        s.detail(fmtBytes(done) + " / " + fmtBytes(total) + " · " + fmtSpeed(bytesPerSecond));
    } else {
        s.detail(fmtBytes(done) + " · " + fmtSpeed(bytesPerSecond));
    }
}

}  // namespace tarvo
