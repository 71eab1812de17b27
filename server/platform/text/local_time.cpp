/*
 * Formats a clock time in the local time zone through localtime_r and strftime.
 */
#include "platform/text/local_time.hpp"

#include <ctime>

namespace platform {

std::string FormatLocalTime(std::chrono::system_clock::time_point t, const char* format) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    // A result too long for buf gives 0, and so an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace platform
