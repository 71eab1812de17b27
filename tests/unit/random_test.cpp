#include "platform/sys/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <system_error>

namespace {

TEST(FillRandom, FillsEveryByteInBothModes) {
    for (const bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking);
        // 4 KiB of zeros left in place would be a missed tail; two equal draws a stuck source.
        std::array<unsigned char, 4096> a{}, b{};
        ASSERT_TRUE(platform::FillRandom(a.data(), a.size(), nonblocking));
        ASSERT_TRUE(platform::FillRandom(b.data(), b.size(), nonblocking));
        EXPECT_NE(a, b);
        EXPECT_TRUE(std::any_of(a.end() - 16, a.end(), [](unsigned char c) { return c != 0; }));
    }
}

// The callers turn a failure into their own error, or a fallback: it must be reported with
// the system's error, not hidden.
TEST(FillRandom, ReportsAFailedReadWithTheSystemsError) {
    const auto failed = platform::FillRandom(nullptr, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, std::errc::bad_address);
    EXPECT_EQ(failed.error().text, "bad address");
    EXPECT_TRUE(platform::FillRandom(nullptr, 0));
}

}  // namespace
