#pragma once

#include <chrono>
#include <string>

namespace platform {

// t in the local time zone, written with strftime's format.
std::string FormatLocalTime(std::chrono::system_clock::time_point t, const char* format);

}  // namespace platform
