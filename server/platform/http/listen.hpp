#pragma once

#include <sys/socket.h>

#include <string>

#include "platform/sys/fd.hpp"

namespace platform {

struct Listener {
    UniqueFd fd;
    unsigned short port = 0;
};

// Listens on address ("host:port"; host "0.0.0.0", "::" or empty also takes IPv6 where the host
// is dual-stack, and IPv4 alone where it has no IPv6). Throws std::system_error, whose text
// names the address and the cause, when it cannot listen.
Listener ListenTcp(const std::string& address);

// "host:port" for ListenTcp, the host bracketed when it is an IPv6 address ("[::1]:80"); an
// empty host stays empty.
std::string JoinHostPort(const std::string& host, const std::string& port);

// "127.0.0.1:40000", "[::1]:40000"; an IPv4 client of a dual-stack socket shows as IPv4.
std::string FormatPeer(const sockaddr_storage& peer);

}  // namespace platform
