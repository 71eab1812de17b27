#include "platform/file_server.hpp"

namespace platform {

Handler FileServer(std::string) { return NotFound; }
void ServeFile(ResponseWriter& w, Request& r, const std::string&) { NotFound(w, r); }
Handler StripPrefix(std::string, Handler h) { return h; }
std::string DetectContentType(std::string_view) { return "application/octet-stream"; }

}  // namespace platform
