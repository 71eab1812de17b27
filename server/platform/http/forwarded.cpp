/*
 * Works out which client a request came from when it arrives through known proxies. Addresses of
 * both families are held as in6_addr, IPv4 in its mapped form, so one bytewise comparison serves
 * both. ForwardedClient parses the connection's peer and looks it up in the ProxySet before it
 * reads any X-Forwarded-For entry; an empty result means no client could be named.
 */
#include "platform/http/forwarded.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/http/header_value.hpp"

namespace platform {

namespace {

bool sameAddress(const in6_addr& a, const in6_addr& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

std::string_view PeerHost(std::string_view remote_addr) {
    // "[::1]:80" gives "::1"; without the closing bracket the result is empty, which ParseIp
    // rejects.
    if (remote_addr.starts_with('[')) {
        const auto end = remote_addr.find(']');
        return end == std::string_view::npos ? std::string_view() : remote_addr.substr(1, end - 1);
    }
    return remote_addr.substr(0, remote_addr.rfind(':'));
}

std::optional<in6_addr> ParseIp(std::string_view text) {
    // INET6_ADDRSTRLEN counts the terminating null, so a text of that length cannot fit. The copy
    // below supplies the null that inet_pton needs.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string z(text);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, z.c_str(), &v6) == 1) return v6;
    in_addr v4{};
    if (::inet_pton(AF_INET, z.c_str(), &v4) != 1) return std::nullopt;
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xff;
    mapped.s6_addr[11] = 0xff;
    std::memcpy(&mapped.s6_addr[12], &v4, sizeof v4);
    return mapped;
}

bool IsLoopback(const in6_addr& address) {
    // IN6_IS_ADDR_LOOPBACK matches just ::1, so mapped 127.x.x.x needs its own test.
    if (IN6_IS_ADDR_V4MAPPED(&address)) return address.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&address);
}

std::string IpText(const in6_addr& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        ::inet_ntop(AF_INET, &address.s6_addr[12], text, sizeof text);
    } else {
        ::inet_ntop(AF_INET6, &address, text, sizeof text);
    }
    return text;
}

ProxySet::ProxySet(std::string_view list) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view entry = TrimSpace(list.substr(0, comma));
        if (!entry.empty()) {
            const auto address = ParseIp(entry);
            // Throwing here leaves no half-filled set behind.
            if (!address)
                throw std::invalid_argument("trusted proxy " + std::string(entry) +
                                            ": not an IP address");
            addresses_.push_back(*address);
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

bool ProxySet::Has(const in6_addr& address) const {
    return std::any_of(addresses_.begin(), addresses_.end(),
                       [&](const in6_addr& a) { return sameAddress(a, address); });
}

std::string ForwardedClient(std::string_view remote_addr, const http::fields& fields,
                            const ProxySet& proxies) {
    const auto peer = ParseIp(PeerHost(remote_addr));
    if (!peer || !proxies.Has(*peer)) return {};
    // RFC 9110 §5.3: the fields make one list, in their order.
    std::vector<std::string_view> values;
    const auto range = fields.equal_range("X-Forwarded-For");
    for (auto it = range.first; it != range.second; ++it) values.push_back(it->value());
    for (auto value = values.rbegin(); value != values.rend(); ++value) {
        std::string_view rest = *value;
        while (!rest.empty()) {
            const auto comma = rest.rfind(',');
            const std::string_view entry =
                TrimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
            // RFC 9110 §5.6.1: empty elements of a list do not count.
            if (entry.empty()) continue;
            const auto address = ParseIp(entry);
            // An unreadable entry ends the search, since no known proxy vouches for those left of
            // it.
            if (!address) return {};
            if (!proxies.Has(*address)) return IpText(*address);
        }
    }
    return {};
}

}  // namespace platform
