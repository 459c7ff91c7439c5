#include <gtest/gtest.h>

#include "progress_text.h"
#include "test_support.h"

namespace tarvo {
namespace {

TEST(FmtBytes, PicksUnitBeforeRounding) {
    constexpr std::int64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB, TiB = GiB * KiB;
    struct {
        std::int64_t n;
        const char* want;
    } cases[] = {
        {0, "0.0 B"},           {1023, "1023.0 B"},        {1024, "1.0 KB"},
        {1280, "1.2 KB"},  // 1.25 is an exact tie: the even digit wins
        {1536, "1.5 KB"},       {1792, "1.8 KB"},          {MiB - 1, "1024.0 KB"},
        {MiB, "1.0 MB"},        {GiB, "1.0 GB"},           {TiB - 1, "1024.0 GB"},
        {TiB, "1.0 TB"},        {TiB * KiB, "1024.0 TB"},  {-5, "-5.0 B"},
        {-2048, "-2048.0 B"},   {INT64_MAX, "8388608.0 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmtBytes(c.n), c.want) << "n = " << c.n;
}

TEST(FmtSpeed, TruncatesTheRate) {
    EXPECT_EQ(fmtSpeed(4096.7), "4.0 KB/s");
    EXPECT_EQ(fmtSpeed(0.5), "0.0 B/s");
    EXPECT_EQ(fmtSpeed(1e300), "8388608.0 TB/s");  // clamped, never undefined
}

TEST(OnDownloadProgress, QueuesBarThenDetail) {
    struct {
        std::int64_t done, total;
        double rate;
        std::vector<std::string> want;
    } cases[] = {
        {1 << 19, 1 << 20, 4096.7,
         {"setProgress(0.5)", R"(setDetail("512.0 KB / 1.0 MB · 4.0 KB/s"))"}},
        {1500, -1, 750.9, {R"(setDetail("1.5 KB · 750.0 B/s"))"}},
        {0, 0, 0, {R"(setDetail("0.0 B · 0.0 B/s"))"}},
        {1, 3, 0.5,
         {"setProgress(0.3333333333333333)", R"(setDetail("1.0 B / 3.0 B · 0.0 B/s"))"}},
        {5, 100000, 1e6, {"setProgress(5e-05)", R"(setDetail("5.0 B / 97.7 KB · 976.6 KB/s"))"}},
        {10, 10, 1, {"setProgress(1)", R"(setDetail("10.0 B / 10.0 B · 1.0 B/s"))"}},
        {20, 10, 1, {"setProgress(2)", R"(setDetail("20.0 B / 10.0 B · 1.0 B/s"))"}},
    };
    for (const auto& c : cases) {
        test::RecordedSplash recorded;
        onDownloadProgress(recorded.bridge(), c.done, c.total, c.rate);
        EXPECT_EQ(recorded.view().scripts(), c.want)
            << "done " << c.done << ", total " << c.total << ", rate " << c.rate;
    }
}

}  // namespace
}  // namespace tarvo
