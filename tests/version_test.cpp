/*
 * Fixes how version texts become three numbers (splitVer) and how two texts are then ordered
 * (isNewer). Malformed text is never an error: a field that cannot be read counts as 0, and one
 * too large counts as the highest value.
 */
#include <gtest/gtest.h>

#include <string>

#include "version.h"

namespace tarvo {
namespace {

constexpr std::int64_t kMax = INT64_MAX;

TEST(SplitVer, ReadsTexts) {
    const std::string nines20(20, '9');
    struct {
        std::string text;
        std::array<std::int64_t, 3> want;
    } cases[] = {
        {"1.2.3", {1, 2, 3}},
        {"v1.2.3", {1, 2, 3}},
        {"V2.0", {2, 0, 0}},
        {"vv3", {3, 0, 0}},
        {"1.2", {1, 2, 0}},
        {"", {0, 0, 0}},
        {"v", {0, 0, 0}},
        {"1.2.3.4", {1, 2, 0}},
        {"1.2.3-beta", {1, 2, 3}},
        {"1.2.3-rc1", {1, 2, 0}},
        {" 1.2.3\n", {1, 2, 3}},
        {"-1.2.3", {1, 2, 3}},
        {"1..3", {1, 0, 3}},
        {".5", {0, 5, 0}},
        {"abc", {0, 0, 0}},
        {"1.2a3.4", {1, 0, 4}},
        {"2.10.05", {2, 10, 5}},
        {"1.2." + nines20, {1, 2, kMax}},
        {"1.2.9223372036854775807", {1, 2, kMax}},
        {"1.2.9223372036854775808", {1, 2, kMax}},
        {"1.2.18446744073709551615", {1, 2, kMax}},
        // Nineteen digits above INT64_MAX but below 2^64: the letter is met before overflow.
        {"1.2.9999999999999999999a1", {1, 2, 0}},
        // Twenty digits above 2^64 - 1: reading stops at the overflow.
        {"1.2.99999999999999999999a1", {1, 2, kMax}},
        {"\u0661.\u0662.\u0663", {0, 0, 0}},  // Arabic-Indic digits
        {"\u00a01.2.3\u3000", {1, 2, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitVer(c.text), c.want) << "text: \"" << c.text << '"';
}

// An empty current version is older than any candidate, even an empty one, whereas "0.0.0" is not.
// The fields compare as numbers, so 10 is above 9.
TEST(IsNewer, ComparesFieldByField) {
    struct {
        const char* current;
        const char* candidate;
        bool want;
    } cases[] = {
        {"", "1.0.0", true},      {"", "", true},           {"1.2.3", "1.2.4", true},
        {"1.2.3", "1.2.3", false}, {"1.2.3", "v1.2.3", false}, {"1.2.10", "1.2.9", false},
        {"2.0.0", "10.0.0", true}, {"1.2", "1.2.0", false},    {"1.2.3", "1.3", true},
        {"1.2.3", "2.0", true},   {"2.0", "1.9.9", false},    {"1.2.3", "1.2.3.4", false},
        {"1.2.3.4", "1.2.1", true}, {"1.2.0", "1.2.3-rc1", false}, {"1.0.0", "", false},
        {"0.0.0", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isNewer(c.current, c.candidate), c.want)
            << "current \"" << c.current << "\", candidate \"" << c.candidate << '"';
}

}  // namespace
}  // namespace tarvo
