#pragma once

#include <string_view>

namespace platform {

// s without the optional whitespace around it: spaces and tabs, nothing else (RFC 9110 §5.6.3).
std::string_view TrimSpace(std::string_view s);

// Whether a comma-separated list holds token, in any letter case.
bool HasToken(std::string_view list, std::string_view token);

// The credentials of an "Authorization: Bearer" value, or empty for another scheme.
std::string_view BearerToken(std::string_view authorization);

}  // namespace platform
