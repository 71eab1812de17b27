/*
 * Checks the parsing and formatting of HTTP dates against seconds since the epoch, with one known
 * instant shared by the tests.
 */
#include "platform/http/date.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

constexpr std::int64_t kNov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, ParsesAllThreeForms) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> want;
    };
    // The first three texts spell the same second, so the two-digit year 94 must come out as 1994.
    // The refused ones are each wrong in one place: the zone, the day of the month, the hour or
    // what follows.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},
        {"Sun Nov  6 08:49:37 1994", kNov6},
        {"sun, 06 nov 1994 08:49:37 GMT", kNov6},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT junk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::ParseHttpDate(c.text), c.want);
    }
}

TEST(HttpDate, FormatsWhatItParses) {
    EXPECT_EQ(platform::FormatHttpDate(kNov6), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(platform::FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // 4102444799 is the last second of 2099, so the round trip covers both ends of a long span.
    for (const std::int64_t t : {std::int64_t{0}, kNov6, std::int64_t{4102444799}}) {
        EXPECT_EQ(platform::ParseHttpDate(platform::FormatHttpDate(t)), t);
    }
}

}  // namespace
