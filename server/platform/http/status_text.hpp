#pragma once

#include <string_view>

namespace platform {

// The reason phrase of an HTTP status code, or empty for a code without one.
std::string_view StatusText(unsigned code);

}  // namespace platform
