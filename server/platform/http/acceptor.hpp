#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "platform/http/server_options.hpp"
#include "platform/sys/fd.hpp"

namespace platform {

// Accepts connections on listener (non-blocking) and hands each to take, until closing is set and
// wake is readable. Errors that concern one connection or a passing shortage are waited out (a
// growing pause while descriptors or memory run short, told to log); throws std::system_error
// naming address when accepting fails for good. The listener itself is left as it is: one the
// service manager passed goes on listening for the next process, which takes the connections
// that arrive meanwhile. With an alivePeriod, alive is called at least that often.
void AcceptLoop(int listener, int wake, const std::string& address,
                const std::atomic<bool>& closing,
                const std::function<void(UniqueFd fd, const sockaddr_storage& peer)>& take,
                const ErrorLog& log, const std::function<void()>& alive = {},
                std::chrono::milliseconds alivePeriod = {});

}  // namespace platform
