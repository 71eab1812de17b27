/*
 * Checks both directions of duration text: ParseDuration from text to a count of nanoseconds, or
 * nothing when the text is refused, and FormatDuration from milliseconds to text.
 */
#include "platform/text/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// What operators write for -run-timeout and -kill-grace: Go's syntax, nothing looser, so that a
// value that reads differently elsewhere ("90" as seconds or minutes, "1h 30m") is refused.
TEST(ParseDuration, TakesGoSyntaxOnly) {
    struct Case {
        std::string in;
        std::optional<std::int64_t> wantNs;
    };
    // The upper bound is what a signed 64-bit count of nanoseconds holds, about 9.2233720e18:
    // 2562047h is 9.2233692e18 and fits, while 2562048h is 9.2233728e18 and must be refused, not
    // wrapped. Units add up, so 1m0.001s is 60,000,000,000 + 1,000,000.
    const Case cases[] = {
        {"0", 0},
        {"90s", 90'000'000'000},
        {"30m", 1'800'000'000'000},
        {"2h", 7'200'000'000'000},
        {"1h30m", 5'400'000'000'000},
        {"500ms", 500'000'000},
        {"1.5s", 1'500'000'000},
        {".5s", 500'000'000},
        {"1.s", 1'000'000'000},
        {"300us", 300'000},
        {"300\xC2\xB5s", 300'000},
        {"7ns", 7},
        {"1m0.001s", 60'001'000'000},
        {"0.000000001s", 1},
        {"2562047h", 9'223'369'200'000'000'000},
        {"2562048h", std::nullopt},
        {"99999999999999999999s", std::nullopt},
        {"", std::nullopt},
        {"90", std::nullopt},
        {"0s5", std::nullopt},
        {"-1s", std::nullopt},
        {"+1s", std::nullopt},
        {" 1s", std::nullopt},
        {"1s ", std::nullopt},
        {"1h 30m", std::nullopt},
        {"1d", std::nullopt},
        {"1S", std::nullopt},
        {".s", std::nullopt},
        {"s", std::nullopt},
        {"1..5s", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        const auto got = platform::ParseDuration(c.in);
        // This has to stop the test on a mismatch: a value where none was wanted would otherwise
        // lead to reading an empty wantNs below.
        ASSERT_EQ(got.has_value(), c.wantNs.has_value());
        if (got) {
            EXPECT_EQ(got->count(), *c.wantNs);
        }
    }
}

// Reasons in run records name a limit as the option gave it.
TEST(FormatDuration, PrintsAsGoDoes) {
    struct Case {
        std::int64_t ms;
        std::string want;
    };
    // Once a larger unit is printed the smaller ones follow even at zero, as in 30m0s, and a
    // fraction loses its trailing zeros: 1010 ms is 1.01s.
    const Case cases[] = {
        {0, "0s"},
        {300, "300ms"},
        {1000, "1s"},
        {1500, "1.5s"},
        {1010, "1.01s"},
        {90'000, "1m30s"},
        {1'800'000, "30m0s"},
        {7'200'000, "2h0m0s"},
        {5'400'000, "1h30m0s"},
        {3'600'001, "1h0m0.001s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(platform::FormatDuration(milliseconds(c.ms)), c.want);
    }
}

}  // namespace
