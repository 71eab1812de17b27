#include "platform/http/header_value.hpp"

#include <gtest/gtest.h>

#include "platform/http/range.hpp"

namespace {

// Optional whitespace is space and tab alone: a line break is never trimmed as if it were.
TEST(TrimSpace, TrimsSpacesAndTabsOnly) {
    EXPECT_EQ(platform::TrimSpace(" \t bytes=0-1 \t"), "bytes=0-1");
    EXPECT_EQ(platform::TrimSpace("\r\nx\n"), "\r\nx\n");
    EXPECT_EQ(platform::TrimSpace(" \t "), "");
}

// The range parser trims with the same rule, so a value with a line break is malformed there too.
TEST(TrimSpace, RangeElementsFollowTheSameRule) {
    EXPECT_EQ(platform::ParseRange("bytes= 0-1 ,\t2-3", 10).ranges.size(), 2u);
    EXPECT_EQ(platform::ParseRange("bytes=0-1\n", 10).status, platform::RangeStatus::kInvalid);
}

TEST(HasToken, FindsATokenInAListInAnyCase) {
    EXPECT_TRUE(platform::HasToken("keep-alive, Close", "close"));
    EXPECT_TRUE(platform::HasToken("\tclose\t", "close"));
    EXPECT_FALSE(platform::HasToken("closed, x-close", "close"));
    EXPECT_FALSE(platform::HasToken("", "close"));
}

}  // namespace
