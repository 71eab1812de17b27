#pragma once

#include <string_view>

namespace platform {

// s without the optional whitespace around it: spaces and tabs, nothing else (RFC 9110 §5.6.3).
std::string_view TrimSpace(std::string_view s);

// Whether a comma-separated list holds token, in any letter case.
bool HasToken(std::string_view list, std::string_view token);

}  // namespace platform
