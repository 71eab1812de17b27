#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// How much of a content the sniffer looks at.
inline constexpr std::size_t kSniffBytes = 512;

// The media type of content, judged from its first kSniffBytes bytes;
// "application/octet-stream" when nothing more specific fits.
std::string DetectContentType(std::string_view data);

// The media type of files with the extension ext (".js"; any case), or empty if it is unknown.
std::string_view TypeByExtension(std::string_view ext);

}  // namespace platform
