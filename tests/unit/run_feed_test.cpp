#include "runs/run_feed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runs {
namespace {

std::vector<std::uint64_t> ids(const std::vector<RunFeed::Event>& events) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
}

// What a follower asking after an event gets, as the feed remembers more than it may keep.
TEST(RunFeed, RemembersABoundedTailAndSaysWhenItForgot) {
    RunFeed feed;
    std::vector<RunFeed::Event> got;
    EXPECT_TRUE(feed.Since(0, 1 << 20, got));  // nothing yet, nothing missed
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(feed.Since(1, 1 << 20, got));  // an event from another life

    for (std::size_t i = 0; i < kFeedEvents + 10; ++i) feed.Append("status", "{}");
    EXPECT_EQ(feed.Last(), kFeedEvents + 10);
    struct Case {
        std::uint64_t after;
        bool remembered;
        std::size_t count;
    };
    const Case cases[] = {
        {0, false, 0},                 // its first events are gone
        {9, false, 0},                 // so is the one just before the oldest kept
        {10, true, kFeedEvents},       // the oldest kept follows it
        {kFeedEvents + 9, true, 1},    // one to come
        {kFeedEvents + 10, true, 0},   // up to date
        {kFeedEvents + 11, false, 0},  // never given
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        got.clear();
        EXPECT_EQ(feed.Since(c.after, 1 << 20, got), c.remembered);
        EXPECT_EQ(got.size(), c.count);
        if (!got.empty()) {
            EXPECT_EQ(got.front().id, c.after + 1);
        }
    }
}

TEST(RunFeed, KeepsRecordsWithinItsByteBoundAndHandsThemOutInPieces) {
    RunFeed feed;
    const std::string big(kFeedBytes / 4, 'x');
    for (int i = 0; i < 6; ++i) feed.Append("start", big);
    std::vector<RunFeed::Event> got;
    // Four fit in the bound: the two oldest went.
    EXPECT_FALSE(feed.Since(1, kFeedBytes, got));
    EXPECT_TRUE(feed.Since(2, kFeedBytes, got));
    EXPECT_EQ(ids(got), (std::vector<std::uint64_t>{3, 4, 5, 6}));
    // A piece stops once it passes its bytes, with one event at least.
    got.clear();
    EXPECT_TRUE(feed.Since(2, 1, got));
    EXPECT_EQ(ids(got), (std::vector<std::uint64_t>{3}));
    // One record larger than the bound is still kept, alone.
    feed.Append("start", std::string(kFeedBytes + 1, 'y'));
    got.clear();
    EXPECT_TRUE(feed.Since(6, kFeedBytes, got));
    EXPECT_EQ(ids(got), (std::vector<std::uint64_t>{7}));
    EXPECT_FALSE(feed.Since(5, kFeedBytes, got));
}

TEST(RunFeed, WakesItsFollowersWhileTheirHandlesLive) {
    RunFeed feed;
    int woken = 0;
    auto handle = feed.OnChange([&woken] { ++woken; });
    feed.Append("status", "{}");
    feed.Notify();
    EXPECT_EQ(woken, 1);
    handle.reset();
    feed.Notify();
    EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace runs
