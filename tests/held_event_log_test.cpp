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

// Parses each line as its own JSON document. A torn or blank line makes the parse throw, which
// fails the calling test.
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
        // Pads the index with dots to exactly textSize characters, so 12 at size 10 gives "12" and
        // eight dots. Equal lengths let one measured line stand for all of them. The index must
        // not have more digits than textSize, or the unsigned subtraction wraps.
        const auto text = [&](std::size_t i) {
            const std::string n = std::to_string(i);
            return n + std::string(c.textSize - n.size(), '.');
        };
        const std::size_t lineSize = eventLine({}, LogProcess::window, kEventWindowOutput, {{"text", text(0)}}).size();
        // Whichever bound is reached first decides. The division rounds down, since a line that
        // fits only in part is not held.
        const std::size_t held = std::min(kHeldEventLines, kHeldEventBytes / lineSize);
        const std::string before = rfc3339(clock.wallNow());
        // Three lines more than fit. The checks below expect texts 0 to held - 1, so it is the
        // latest lines that are lost, not the earliest.
        for (std::size_t i = 0; i < held + 3; ++i) log.record(kEventWindowOutput, {{"text", text(i)}});
        const std::string after = rfc3339(clock.wallNow());
        EXPECT_FALSE(test::exists(path));

        clock.sleepFor(1h);
        log.attach(path);
        log.record(kEventWindowEnd, {{"status", "exit 0"}});
        const auto lines = readLog(path);
        // Stops the test on a mismatch, because the indexing below relies on this count. The extra
        // line is the one recorded after the attach.
        ASSERT_EQ(lines.size(), held + 1);
        for (std::size_t i = 0; i < held; ++i) {
            EXPECT_EQ(lines[i]["process"], "window");
            EXPECT_EQ(lines[i]["text"], text(i)) << i;
        }
        EXPECT_EQ(lines.back()["event"], "window_end");
        // Written at the attach, an hour later, stamped when recorded.
        EXPECT_GE(lines.front()["time"].get<std::string>(), before);
        // Timestamps are compared as strings, which works because RFC 3339 times of one format and
        // offset sort chronologically.
        EXPECT_LE(lines[held - 1]["time"].get<std::string>(), after);
    }
}

// A window that logs without end keeps no more than its share of the log: the
// first lines of a start, one line that counts the rest, then its end.
TEST(HeldEventLogTest, AWindowThatLogsWithoutEndKeepsItsFirstLinesAndCountsTheRest) {
    test::TempDir dir;
    const std::string path = dir / "events.jsonl";
    HeldEventLog log(LogProcess::window);
    log.attach(path);
    {
        // The inner scope destroys output before the log is read, since the last count is written
        // only then.
        WindowOutputLog output(log);
        for (std::size_t i = 0; i < kWindowOutputLines + 50; ++i) output.line("line " + std::to_string(i));
        output.ended("exit 0");
        output.line("after its end");
    }
    const auto lines = readLog(path);
    // The three extra lines are the count of 50, the end event and the count of 1.
    ASSERT_EQ(lines.size(), kWindowOutputLines + 3);
    EXPECT_EQ(lines[kWindowOutputLines - 1]["text"], "line " + std::to_string(kWindowOutputLines - 1));
    EXPECT_EQ(lines[kWindowOutputLines]["event"], "window_output");
    EXPECT_EQ(lines[kWindowOutputLines]["dropped"], 50);
    EXPECT_EQ(lines[kWindowOutputLines + 1]["event"], "window_end");
    EXPECT_EQ(lines[kWindowOutputLines + 2]["dropped"], 1) << "a line past the end is counted when this goes";
}

}  // namespace
}  // namespace tarvo
