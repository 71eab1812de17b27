/*
 * Answers each request through NotFound and hands a path back as a new string.
 */
#include "platform/serve_mux.hpp"

#include <stdexcept>

namespace platform {

std::string CleanPath(std::string_view path) { return std::string(path); }
void ServeMux::Handle(std::string, Handler) {}
void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const { NotFound(w, r); }

}  // namespace platform
