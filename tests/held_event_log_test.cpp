// The window's lines held until the launcher knows its data directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_log.h"
#include "test_support.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

std::vector<nlohmann::json> readLog(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(test::readText(path));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

TEST(HeldEventLogTest, HeldLinesGoOutAtAttachInOrderWithTheirTimeUpToTheBound) {
    struct {
        const char* bound;
        std::size_t textSize;
    } cases[] = {
        {"lines", 10},
        {"bytes", 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        test::TempDir dir;
        const std::string path = dir / "events.jsonl";
        test::SteppedClock clock;
        HeldEventLog log(LogProcess::window, clock);
        const auto text = [&](std::size_t i) {
            const std::string n = std::to_string(i);
            return n + std::string(c.textSize - n.size(), '.');
        };
        const std::size_t lineSize = eventLine({}, LogProcess::window, kEventWindowOutput, {{"text", text(0)}}).size();
        const std::size_t held = std::min(kHeldEventLines, kHeldEventBytes / lineSize);
        const std::string before = rfc3339(clock.wallNow());
        for (std::size_t i = 0; i < held + 3; ++i) log.record(kEventWindowOutput, {{"text", text(i)}});
        const std::string after = rfc3339(clock.wallNow());
        EXPECT_FALSE(test::exists(path));

        clock.sleepFor(1h);
        log.attach(path);
        log.record(kEventWindowEnd, {{"status", "exit 0"}});
        const auto lines = readLog(path);
        ASSERT_EQ(lines.size(), held + 1);
        for (std::size_t i = 0; i < held; ++i) {
            EXPECT_EQ(lines[i]["process"], "window");
            EXPECT_EQ(lines[i]["text"], text(i)) << i;
        }
        EXPECT_EQ(lines.back()["event"], "window_end");
        // Written at the attach, an hour later, stamped when recorded.
        EXPECT_GE(lines.front()["time"].get<std::string>(), before);
        EXPECT_LE(lines[held - 1]["time"].get<std::string>(), after);
    }
}

}  // namespace
}  // namespace tarvo
