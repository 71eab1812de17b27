#include "common/log.hpp"

#include <gtest/gtest.h>

TEST(LogLine, Placeholder) { SUCCEED(); }
