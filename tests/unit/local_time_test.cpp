#include "platform/text/local_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Sets TZ for the test's span and puts the previous one back.
class ZoneScope {
  public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

  private:
    std::optional<std::string> old_;
};

// The log line's time and the download name's both come from here, in the local zone.
TEST(FormatLocalTime, WritesTheLocalTimeInEitherShape) {
    // 2006-01-02 15:04:05 UTC
    const auto t = std::chrono::system_clock::from_time_t(1136214245);
    struct Case {
        const char* zone;
        const char* format;
        std::string want;
    };
    const Case cases[] = {
        {"UTC0", "%Y-%m-%d %H:%M:%S", "2006-01-02 15:04:05"},
        {"UTC0", "%Y%m%d%H%M%S", "20060102150405"},
        {"XST-9", "%Y-%m-%d %H:%M:%S", "2006-01-03 00:04:05"},
        {"XST-9", "%Y%m%d%H%M%S", "20060103000405"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.format);
        const ZoneScope zone(c.zone);
        EXPECT_EQ(platform::FormatLocalTime(t, c.format), c.want);
    }
}

}  // namespace
