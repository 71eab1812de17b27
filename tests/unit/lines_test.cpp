#include "platform/text/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/block_text.hpp"
#include "platform/text/json.hpp"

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

// Replies send views of the text while more is appended: what they hold never changes.
TEST(BlockText, ViewsTakenEarlierStayValidWhileTextGrows) {
    platform::BlockText text;
    text.Append("first");
    const auto early = text.Pieces();
    const auto keep = text.Share();
    for (int i = 0; i < 50000; ++i) text.Append("more text to grow past a block ");
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0], "first");
    std::size_t total = 0;
    for (const auto piece : text.Pieces()) total += piece.size();
    EXPECT_EQ(total, text.size());
    EXPECT_GT(text.PieceCount(), 1u);
}

TEST(JsonItems, AreTheCommaSeparatedItemsOfTheArray) {
    platform::JsonItems items;
    std::string whole;
    for (const auto piece : items.Text().Pieces()) whole += piece;
    EXPECT_EQ(whole, "");
    for (const char* line : {"a", "<b>", "\"q\""}) items.push_back(line);
    for (const auto piece : items.Text().Pieces()) whole += piece;
    EXPECT_EQ(whole, R"("a","\u003cb\u003e","\"q\"")");
    EXPECT_EQ(items.size(), 3u);
}

}  // namespace
