#pragma once

#include <string>
#include <string_view>

namespace platform {

// Appends s as a quoted JSON string, with "<", ">", "&", U+2028 and U+2029 escaped and each
// byte that is not valid UTF-8 written as \ufffd, so that the text is safe inside HTML.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace platform
