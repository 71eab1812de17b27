#include "platform/text/block_text.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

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

}  // namespace
