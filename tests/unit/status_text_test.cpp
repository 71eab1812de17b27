/*
 * Samples the phrases for HTTP status codes and pins that a code without one, such as 599, gives
 * empty text and not a placeholder.
 */
#include "platform/http/status_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StatusText, NamesKnownCodesAndNothingElse) {
    EXPECT_EQ(platform::StatusText(200), "OK");
    EXPECT_EQ(platform::StatusText(301), "Moved Permanently");
    EXPECT_EQ(platform::StatusText(404), "Not Found");
    EXPECT_EQ(platform::StatusText(413), "Request Entity Too Large");
    EXPECT_EQ(platform::StatusText(431), "Request Header Fields Too Large");
    EXPECT_EQ(platform::StatusText(599), "");
}

}  // namespace
