#include "platform/text/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

// Callers that take a sign or space (a port, a declared length) strip it themselves: the helper
// must refuse both, or a "-1" limit or Last-Event-ID would be read as a huge number.
TEST(ParseDecimal, TakesDigitsOnlyWithin64Bits) {
    struct Case {
        std::string in;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"0", 0},
        {"007", 7},
        {"38881", 38881},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+5", std::nullopt},
        {"-0", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5x", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(platform::ParseDecimal(c.in), c.want);
    }
}

}  // namespace
