#include <gtest/gtest.h>

#include "e2e/harness.hpp"

TEST(Startup, Placeholder) { SUCCEED(); }
