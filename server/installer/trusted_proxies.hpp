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

// Whether r comes from a client on this host: its peer is on loopback and, when it carries a
// forwarding header, a trusted proxy forwarded it for a loopback address. A proxy on this host
// that is not trusted yet says whom it forwards for makes no client local.
bool FromLoopback(const platform::Request& r);

}  // namespace installer
