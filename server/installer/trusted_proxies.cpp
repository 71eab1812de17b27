#include "installer/trusted_proxies.hpp"

#include <utility>

namespace installer {

namespace {

// Written before any request thread starts; no lock is needed.
platform::ProxySet trustedProxies;

}  // namespace

void TrustProxies(platform::ProxySet proxies) {
    trustedProxies = std::move(proxies);
}

std::string ForwardedFor(const platform::Request& r) {
    return platform::ForwardedClient(r.remote_addr, r.msg.base(), trustedProxies);
}

}  // namespace installer
