/*
 * Judges which client a request speaks for from its peer address, its headers and one shared proxy
 * set, which must be filled before serving starts.
 */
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

bool FromLoopback(const platform::Request& r) {
    const auto peer = platform::ParseIp(platform::PeerHost(r.remote_addr));
    if (!peer || !platform::IsLoopback(*peer)) return false;
    const auto& fields = r.msg.base();
    // Presence alone counts, even with an empty value.
    const bool forwarded = fields.count("X-Forwarded-For") > 0 || fields.count("Forwarded") > 0 ||
                           fields.count("X-Real-IP") > 0;
    if (!forwarded) return true;
    const auto client = platform::ParseIp(ForwardedFor(r));
    return client && platform::IsLoopback(*client);
}

}  // namespace installer
