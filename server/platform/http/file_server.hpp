#pragma once

#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace platform {

// Serves the tree below root by the request's path: index.html for directories, redirects for
// index.html and missing or extra final slashes, ranges and conditional requests.
Handler FileServer(std::string root);

// Serves one named file (or directory) for any request path.
void ServeFile(ResponseWriter& w, Request& r, const std::string& name);

}  // namespace platform
