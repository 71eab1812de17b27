#pragma once

#include <string>

#include "platform/http/forwarded.hpp"
#include "platform/http/handler.hpp"

namespace installer {

// The proxies whose X-Forwarded-For counts (-trusted-proxy; none by default). Set once at start,
// before any request is served, and only read afterwards.
void TrustProxies(platform::ProxySet proxies);

// The address a trusted proxy forwarded r for, else empty: never a header's text as it came.
std::string ForwardedFor(const platform::Request& r);

}  // namespace installer
