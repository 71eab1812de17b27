#include "platform/http_server.hpp"

#include <stdexcept>

namespace platform {

void ListenAndServe(const std::string&, Handler) { throw std::runtime_error("not yet"); }

}  // namespace platform
