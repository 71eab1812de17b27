#include "platform/sys/sys_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// A leading capital is lowered only where it starts a word, never an acronym.
TEST(ErrnoText, LowersTheFirstLetterOfAWordOnly) {
    EXPECT_EQ(platform::ErrnoText(ENOENT), "no such file or directory");
    EXPECT_EQ(platform::ErrnoText(EADDRINUSE), "address already in use");
    EXPECT_EQ(platform::ErrnoText(EDOTDOT), "RFS specific error");
}

}  // namespace
