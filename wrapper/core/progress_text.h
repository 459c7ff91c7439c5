// Download progress on the splash: the bar and the detail line.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

// "%.1f <unit>" in B, KB, MB, GB, TB (steps of 1024); negatives stay in B. The
// point is always ".", whatever the process locale (the window sets it).
std::string fmtBytes(std::int64_t n);
// fmtBytes of the truncated rate, followed by "/s".
std::string fmtSpeed(double bytesPerSecond);

class splash;

// The download's progress, shown on `s`: moves its bar (when a total is known)
// and then writes its detail line. The flow's progress callback captures the
// splash and calls this. Flow thread; only queues.
void onDownloadProgress(splash& s, std::int64_t done, std::int64_t total, double bytesPerSecond);

}  // namespace tarvo
