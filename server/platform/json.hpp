#pragma once

#include <span>
#include <string>
#include <string_view>

namespace platform {

// Appends s as a quoted JSON string, with "<", ">", "&", U+2028 and U+2029 escaped and each
// byte that is not valid UTF-8 written as \ufffd, so that the text is safe inside HTML.
void AppendJsonString(std::string& out, std::string_view s);

// Appends items as a JSON array of such strings; no items give "[]".
void AppendJsonStringArray(std::string& out, std::span<const std::string> items);

}  // namespace platform
