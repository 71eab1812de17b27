#pragma once

#include <string>

#include "platform/http.hpp"

namespace platform {

// Listens on address ("host:port", host "0.0.0.0" also taking IPv6 where the host is
// dual-stack) and serves every connection on its own thread with handler until the process
// ends. Throws std::system_error, whose text names the address and the cause, when it cannot
// listen.
[[noreturn]] void ListenAndServe(const std::string& address, Handler handler);

}  // namespace platform
