#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"

namespace platform {

// An IPv4 or IPv6 address written alone ("192.0.2.7", "2001:db8::1"), as one IPv6 address:
// IPv4 as its IPv4-mapped form, so that a peer compares alike in either form. Empty for any
// other text: a port, brackets, a zone, a name.
std::optional<in6_addr> ParseIp(std::string_view text);

// The host of a peer's "host:port" or "[host]:port".
std::string_view PeerHost(std::string_view remote_addr);

// Whether address is a loopback one: 127.0.0.0/8 (in either form) or ::1.
bool IsLoopback(const in6_addr& address);

// The usual text of an address: dotted IPv4 for an IPv4-mapped one.
std::string IpText(const in6_addr& address);

// The proxies trusted to say whom they forward for.
class ProxySet {
  public:
    ProxySet() = default;
    // IP addresses separated by commas ("127.0.0.1,::1"), empty entries skipped. Throws
    // std::invalid_argument ("trusted proxy x: not an IP address") at the first entry that is not
    // one.
    explicit ProxySet(std::string_view list);

    bool Has(const in6_addr& address) const;

  private:
    std::vector<in6_addr> addresses_;
};

// Whom a request was forwarded for. Only when the peer (remote_addr: "127.0.0.1:40000",
// "[::1]:40000") is one of proxies does X-Forwarded-For count: its right-most address that is
// not one of proxies, since each proxy appends the address it got the request from and only what
// the trusted ones added can be believed. Empty when the peer is not trusted, when every address
// is a trusted proxy, or when the one that counts is not an IP address.
std::string ForwardedClient(std::string_view remote_addr, const http::fields& fields,
                            const ProxySet& proxies);

}  // namespace platform
