/*
 * Checks how a Range header is parsed against a file size, and what is worked out from the result:
 * the Content-Range text, the total size and whether the ranges are worth serving. ParseRange()
 * returns a status and a list of ranges, which SumRangesSize() and RangesWorthServing() take. A
 * ByteRange is written here as start and length, while the header gives first and last byte, both
 * included.
 */
#include "platform/http/range.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using platform::ByteRange;
using platform::ParseRange;
using platform::RangeStatus;

TEST(ParseRange, DecidesEachFormOfRangeAgainstTheSize) {
    struct Case {
        const char* name;
        std::string header;
        std::int64_t size;
        RangeStatus status;
        // In start and length: "bytes=2-5" is {2, 4}, and "bytes=5-100" of 10 bytes is cut at byte
        // 9 to {5, 5}.
        std::vector<ByteRange> ranges;
    };
    // An absent header is kOk with no ranges, so the status alone does not tell that a range was
    // asked for. kNoOverlap needs every range to be well formed and outside the file; a single
    // malformed member makes the whole header kInvalid.
    const Case cases[] = {
        {"absent", "", 10, RangeStatus::kOk, {}},
        {"single", "bytes=2-5", 10, RangeStatus::kOk, {{2, 4}}},
        {"single byte", "bytes=0-0", 10, RangeStatus::kOk, {{0, 1}}},
        {"end clipped to the size", "bytes=5-100", 10, RangeStatus::kOk, {{5, 5}}},
        {"open end", "bytes=7-", 10, RangeStatus::kOk, {{7, 3}}},
        {"suffix", "bytes=-3", 10, RangeStatus::kOk, {{7, 3}}},
        {"suffix longer than the file", "bytes=-30", 10, RangeStatus::kOk, {{0, 10}}},
        {"several", "bytes=0-1,4-5", 10, RangeStatus::kOk, {{0, 2}, {4, 2}}},
        {"spaces and empty members",
         "bytes= 0-1 , ,\t4 - 5,",
         10,
         RangeStatus::kOk,
         {{0, 2}, {4, 2}}},
        {"overlapping ranges are kept as asked",
         "bytes=0-5,3-9",
         10,
         RangeStatus::kOk,
         {{0, 6}, {3, 7}}},
        {"a range past the end is dropped beside others",
         "bytes=20-30,1-2",
         10,
         RangeStatus::kOk,
         {{1, 2}}},
        {"signed numbers parse", "bytes=+1-+2", 10, RangeStatus::kOk, {{1, 2}}},
        {"start at the end", "bytes=10-", 10, RangeStatus::kNoOverlap, {}},
        {"all past the end", "bytes=10-20,30-", 10, RangeStatus::kNoOverlap, {}},
        {"any range of an empty file", "bytes=0-", 0, RangeStatus::kNoOverlap, {}},
        {"other unit", "items=0-1", 10, RangeStatus::kInvalid, {}},
        {"unit in another case", "Bytes=0-1", 10, RangeStatus::kInvalid, {}},
        {"no dash", "bytes=5", 10, RangeStatus::kInvalid, {}},
        {"end before start", "bytes=5-4", 10, RangeStatus::kInvalid, {}},
        {"letters", "bytes=a-b", 10, RangeStatus::kInvalid, {}},
        {"negative suffix", "bytes=--3", 10, RangeStatus::kInvalid, {}},
        {"bare dash", "bytes=-", 10, RangeStatus::kInvalid, {}},
        {"malformed member spoils valid ones", "bytes=0-1,x", 10, RangeStatus::kInvalid, {}},
        {"start overflows", "bytes=99999999999999999999-", 10, RangeStatus::kInvalid, {}},
        {"end overflows", "bytes=0-99999999999999999999", 10, RangeStatus::kInvalid, {}},
        // Past 2^64 a number must not wrap around to a small one (found by fuzzing).
        {"start wraps past 2^64", "bytes=18446744073709551620-", 1000, RangeStatus::kInvalid, {}},
        {"end wraps past 2^64", "bytes=0-18446744073709551620", 1000, RangeStatus::kInvalid, {}},
        {"suffix wraps past 2^64", "bytes=-18446744073709551620", 1000, RangeStatus::kInvalid, {}},
    };
    // In the wrap cases 18446744073709551620 is 2^64 + 4, which would turn into 4, a believable
    // position in a file of 1000 bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ParseRange(c.header, c.size);
        EXPECT_EQ(got.status, c.status);
        // Compared for failures too, so a refused header must leave no ranges behind, not even the
        // valid ones read before the bad member.
        EXPECT_EQ(got.ranges, c.ranges);
    }
}

TEST(ParseRange, HugeEndOfAHugeFileStaysExact) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // The end asked for equals the size, one past the last byte, so it is clipped to kMax - 1 and
    // the length is kMax - 1. Adding 1 to the end before clipping would overflow.
    const auto got = ParseRange("bytes=1-9223372036854775807", kMax);
    ASSERT_EQ(got.status, RangeStatus::kOk);
    EXPECT_EQ(got.ranges, (std::vector<ByteRange>{{1, kMax - 1}}));
}

TEST(ContentRange, NamesFirstAndLastByteAndTheSize) {
    // The last byte is start + length - 1, here 2 + 4 - 1 = 5.
    EXPECT_EQ((ByteRange{2, 4}).ContentRange(10), "bytes 2-5/10");
    EXPECT_EQ((ByteRange{0, 1}).ContentRange(1), "bytes 0-0/1");
}

TEST(SumRangesSize, SaturatesInsteadOfWrappingAround) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Three ranges, because the wrapped sum of three is 2^63 - 3, positive again: looking for a
    // negative total at the end would miss it. The sum of two would wrap to -2.
    const std::vector<ByteRange> ranges{{0, kMax}, {0, kMax}, {0, kMax}};
    EXPECT_EQ(platform::SumRangesSize(ranges), kMax);
    EXPECT_EQ(platform::SumRangesSize({{0, 2}, {4, 3}}), 5);
}

// n ranges of one byte each, every one starting at start(i), as a header and as parsed.
std::string oneByteRanges(std::size_t n, std::size_t (*start)(std::size_t)) {
    std::string header = "bytes=";
    for (std::size_t i = 0; i < n; ++i) {
        // With starts 0, 2 and 4 this gives "bytes=0-0,2-2,4-4".
        header += (i ? "," : "") + std::to_string(start(i)) + "-" + std::to_string(start(i));
    }
    return header;
}

TEST(RangesWorthServing, RefusesManyOrMuchOverlappingRanges) {
    // Leaves a byte between neighbours, so only the number of ranges can count against them.
    const auto apart = [](std::size_t i) { return 2 * i; };
    const auto same = [](std::size_t) { return std::size_t{0}; };
    struct Case {
        const char* name;
        std::string header;
        bool worth;
    };
    // Of n equal ranges the first overlaps nothing before it, so n ranges make n - 1 overlaps;
    // hence the + 1 and + 2. The last case asks for 3000 bytes of a 1000-byte file.
    const Case cases[] = {
        {"as many as allowed", oneByteRanges(platform::kMaxRanges, apart), true},
        {"one too many", oneByteRanges(platform::kMaxRanges + 1, apart), false},
        {"as many overlaps as allowed", oneByteRanges(platform::kMaxRangeOverlaps + 1, same), true},
        {"one overlap too many", oneByteRanges(platform::kMaxRangeOverlaps + 2, same), false},
        {"more than the file in sum", "bytes=0-999,0-999,0-999", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The size must stay above the highest start that apart gives, or ParseRange() would drop
        // ranges and the limit would not be reached.
        const auto parsed = ParseRange(c.header, 1000);
        ASSERT_EQ(parsed.status, RangeStatus::kOk);
        EXPECT_EQ(platform::RangesWorthServing(parsed.ranges, 1000), c.worth);
    }
}

TEST(ParseRange, StopsSoonAfterTheCeilingOfRanges) {
    const std::string header = "bytes=" + [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "0-0,";
        return s;
    }() + "0-0";
    // One range above the limit may be kept, and the "one too many" case relies on it: cut at the
    // limit itself, a longer list would look acceptable to RangesWorthServing().
    EXPECT_LE(ParseRange(header, 10).ranges.size(), platform::kMaxRanges + 1);
}

// Both texts begin alike, and only the one for kNoOverlap goes on to give a cause.
TEST(RangeErrorText, TellsNoOverlapApart) {
    EXPECT_EQ(platform::RangeErrorText(RangeStatus::kNoOverlap),
              "invalid range: failed to overlap");
    EXPECT_EQ(platform::RangeErrorText(RangeStatus::kInvalid), "invalid range");
}

}  // namespace
