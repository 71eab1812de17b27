#include "platform/text/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Lines, HoldAnyBytesAndKeepTheirOrderAcrossBlocks) {
    std::vector<std::string> want = {
        "",
        "plain",
        "with\nline feed",
        std::string("nul\0inside", 10),
        "\xff\xfe",
        std::string(3 << 20, 'x'),  // longer than any block
        std::string(200, 'y'),      // needs a length of two digits
    };
    // Enough small lines to fill several blocks.
    for (int i = 0; i < 100000; ++i) want.push_back("line " + std::to_string(i));
    platform::Lines lines;
    for (const auto& line : want) lines.push_back(line);
    EXPECT_EQ(lines.size(), want.size());
    EXPECT_EQ(lines.ToVector(), want);
    EXPECT_TRUE(lines == want);
    EXPECT_EQ(platform::Lines(want), lines);
    EXPECT_TRUE(platform::Lines{}.empty());
    EXPECT_EQ(platform::Lines{}.begin(), platform::Lines{}.end());
}

}  // namespace
