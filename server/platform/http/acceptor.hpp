#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>

#include "platform/http/server_options.hpp"
#include "platform/sys/fd.hpp"

namespace platform {

// Accepts connections on listener (close-on-exec, non-blocking) and hands each to take, until
// closing is set. Errors that concern one connection or a passing shortage are waited out (a
// growing pause while descriptors or memory run short, told to log); throws std::system_error
// naming address when accepting fails for good.
void AcceptLoop(int listener, const std::string& address, const std::atomic<bool>& closing,
                const std::function<void(UniqueFd fd, const sockaddr_storage& peer)>& take,
                const ErrorLog& log);

}  // namespace platform
