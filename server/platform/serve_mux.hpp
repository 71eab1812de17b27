#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace platform {

// Resolves "." and ".." segments and doubled slashes of a rooted path, keeping a final slash.
std::string CleanPath(std::string_view path);

// A path router of exact patterns and subtree patterns (ending in "/"): an exact pattern
// matches only its own path, otherwise the longest subtree pattern that prefixes the path wins.
class ServeMux {
public:
    void Handle(std::string pattern, Handler handler);
    void ServeHTTP(ResponseWriter& w, Request& r) const;

private:
    // (implementation's own members)
};

}  // namespace platform
