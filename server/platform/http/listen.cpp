/*
 * Turns a textual address into a listening TCP socket and formats addresses back into text.
 * ListenTcp splits the address, resolves the port and then the host, and binds the result; the
 * helpers before the bind throw on bad input, while bindAndListen returns its error so that a
 * wildcard address can be retried over IPv4. A failure to parse, resolve or bind reaches the
 * caller as a ListenError whose text starts with "listen tcp" and the address.
 */
#include "platform/http/listen.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/sys/result.hpp"
#include "platform/text/decimal.hpp"

namespace platform {

namespace {

// A failure to listen, with a text that names the address and the cause.
class ListenError : public std::system_error {
  public:
    // The base class gets only the error code, so code() still works for callers, while the
    // readable text is kept apart.
    ListenError(int err, std::string text)
        : std::system_error(err, std::system_category()), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    // Owns the characters that what() points to, so that pointer lasts as long as the exception.
    std::string text_;
};

[[noreturn]] void failListen(const std::string& address, int err, const std::string& cause) {
    throw ListenError(err, "listen tcp " + address + ": " + cause);
}

// Splits "host:port", "[v6]:port" and ":port"; the port text is returned unchecked.
std::pair<std::string, std::string> splitHostPort(const std::string& address) {
    // Never returns normally; the pair return type only lets the checks below be written as return
    // statements.
    const auto fail = [&](const char* why) -> std::pair<std::string, std::string> {
        failListen(address, EINVAL, "address " + address + ": " + why);
    };
    // The last colon is taken, since an IPv6 host has colons of its own: in "[::1]:80" it is the
    // one at index 5, right after the bracket at index 4.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    std::string host;
    // Where the searches for stray brackets begin. For a bracketed host they move past the
    // legitimate pair, so that only a second bracket is reported.
    std::size_t open_from = 0;
    std::size_t close_from = 0;
    if (!address.empty() && address[0] == '[') {
        const auto end = address.find(']');
        if (end == std::string::npos) return fail("missing ']' in address");
        // "[::1]" gets this far because the colon found above lies inside the brackets.
        if (end + 1 == address.size()) return fail("missing port in address");
        if (end + 1 != colon) {
            // "[::1]:80:90" has a colon right after the bracket but not as its last one, so it has
            // too many; in "[::1]x:80" no port follows the bracket.
            return fail(address[end + 1] == ':' ? "too many colons in address"
                                                : "missing port in address");
        }
        host = address.substr(1, end - 1);
        open_from = 1;
        close_from = end + 1;
    } else {
        host = address.substr(0, colon);
        // An IPv6 host must be bracketed: in "::1:80" nothing tells where the address ends and the
        // port begins.
        if (host.find(':') != std::string::npos) return fail("too many colons in address");
    }
    if (address.find('[', open_from) != std::string::npos) return fail("unexpected '[' in address");
    if (address.find(']', close_from) != std::string::npos)
        return fail("unexpected ']' in address");
    return {host, address.substr(colon + 1)};
}

// A port number from its text: decimal (with the range checked in full, so that a huge number
// is not wrapped into range) or a service name.
unsigned short resolvePort(const std::string& address, const std::string& text) {
    if (text.empty()) return 0;  // any free port
    std::string_view digits = text;
    const bool negative = digits[0] == '-';
    if (digits[0] == '+' || negative) digits.remove_prefix(1);
    // True for an empty text as well, which is how a lone sign reaches the decimal branch.
    const bool decimal =
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (decimal) {
        // A lone sign has always meant port 0.
        const auto n = digits.empty() ? std::optional<std::uint64_t>(0) : ParseDecimal(digits);
        // "+80" gives 80 and "-0" gives 0, but "-80" and "65536" are refused. The range check has
        // to come before the cast to unsigned short, which would turn 65536 into 0.
        if (!n || *n > 65535 || (negative && *n != 0)) {
            failListen(address, EINVAL, "address " + text + ": invalid port");
        }
        return static_cast<unsigned short>(*n);
    }
    // The strings of entry point into buf, so nothing of it may outlive this call; only the port
    // number is taken out. The port comes in network byte order.
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    if (::getservbyname_r(text.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
        failListen(address, EINVAL, "address tcp/" + text + ": unknown port");
    }
    return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// A resolved address ready for bind. wildcard marks the IPv6 any-address whose socket must take
// IPv4 clients too, and it also permits the IPv4 fallback in ListenTcp.
struct BindAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool wildcard = false;
};

BindAddress resolveHost(const std::string& address, const std::string& host, unsigned short port) {
    BindAddress out;
    if (host.empty() || host == "0.0.0.0" || host == "::") {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out.storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = htons(port);
        out.length = sizeof v6;
        out.wildcard = true;
        return out;
    }
    // The family is left open so that both IPv4 and IPv6 results come back. No service is passed,
    // so the port is filled in afterwards.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) {
        failListen(address, EINVAL, "lookup " + host + ": no such host");
    }
    // Prefer IPv4, as a name like "localhost" usually means it.
    const addrinfo* pick = list;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
    }
    // pick points into the list, so the address must be copied out before the list is freed.
    std::memcpy(&out.storage, pick->ai_addr, pick->ai_addrlen);
    out.length = pick->ai_addrlen;
    ::freeaddrinfo(list);
    if (out.storage.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(out.storage).sin_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in6&>(out.storage).sin6_port = htons(port);
    }
    return out;
}

// Binds and listens; a failure names the step and is returned, not thrown, so that the caller
// can fall back.
Result<UniqueFd> bindAndListen(const BindAddress& where) {
    UniqueFd fd(::socket(where.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return SystemFail(errno, "socket");
    const int one = 1;
    const int zero = 0;
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return SystemFail(errno, "setsockopt");
    }
    // Set explicitly because the system default may be IPv6 only, which would shut out IPv4
    // clients. It has to happen before bind.
    if (where.wildcard &&
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
        return SystemFail(errno, "setsockopt");
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where.storage), where.length) != 0) {
        return SystemFail(errno, "bind");
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) return SystemFail(errno, "listen");
    return fd;
}

}  // namespace

std::string JoinHostPort(const std::string& host, const std::string& port) {
    // "::1" and "80" give "[::1]:80"; a host that already starts with a bracket is not wrapped
    // twice.
    if (host.find(':') != std::string::npos && !host.starts_with('[')) {
        return "[" + host + "]:" + port;
    }
    return host + ":" + port;
}

std::string FormatPeer(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        const std::string port = std::to_string(ntohs(v6.sin6_port));
        // A dual-stack socket reports IPv4 clients as ::ffff:a.b.c.d; the last four of the sixteen
        // bytes are the IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
            return std::string(text) + ":" + port;
        }
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        std::string host = text;
        char zone[IF_NAMESIZE] = {};
        // Link-local addresses mean little without their interface, so its name is added as in
        // "fe80::1%eth0". When the index has no name any more, the zone is left out.
        if (v6.sin6_scope_id != 0 && ::if_indextoname(v6.sin6_scope_id, zone)) {
            host += '%';
            host += zone;
        }
        return "[" + host + "]:" + port;
    }
    return "unknown";
}

Listener ListenTcp(const std::string& address) {
    const auto [host, port_text] = splitHostPort(address);
    const unsigned short port = resolvePort(address, port_text);
    BindAddress where = resolveHost(address, host, port);

    auto listening = bindAndListen(where);
    // Reads listening by reference, so it judges the result as it is at the time of the call.
    const auto failedWith = [&](int err) {
        return !listening && listening.error().code.value() == err;
    };
    // The first code comes from a kernel without IPv6, the second from bind when IPv6 has no
    // addresses. Other errors, such as a port in use, are not retried, and neither is a host that
    // was named explicitly.
    if (where.wildcard && (failedWith(EAFNOSUPPORT) || failedWith(EADDRNOTAVAIL))) {
        // A host without IPv6 serves IPv4 alone.
        where = BindAddress{};
        // The fresh BindAddress has wildcard false, which keeps bindAndListen from setting an IPv6
        // option on an IPv4 socket.
        auto& v4 = reinterpret_cast<sockaddr_in&>(where.storage);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        v4.sin_port = htons(port);
        where.length = sizeof v4;
        listening = bindAndListen(where);
    }
    if (!listening) {
        failListen(address, listening.error().code.value(), listening.error().text);
    }
    UniqueFd fd = std::move(*listening);

    // With port 0 the kernel chooses the port at bind time, so the real number is read back from
    // the socket.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    const unsigned short bound_port = bound.ss_family == AF_INET
                                          ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                          : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    return {std::move(fd), bound_port};
}

}  // namespace platform
