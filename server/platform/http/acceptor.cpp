/*
 * Runs a server's accept loop on the caller's thread: each round polls the listening socket
 * together with a wake descriptor, accepts at most one connection and moves it, owned by a
 * UniqueFd, into a callback. Only the closing flag ends the loop without an exception; the wake
 * descriptor merely gets the loop out of poll, is never read here, and so belongs after the flag
 * is set. Failures of accept are either retried or thrown.
 */
#include "platform/http/acceptor.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/sys/sys_error.hpp"

namespace platform {
namespace {

// Errors of accept that concern one connection or a passing shortage, after which the listener
// is still good.
bool isTemporaryAcceptError(int err) {
    switch (err) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        // The listener is non-blocking, so a connection that vanished between poll and accept4
        // shows up as this instead of blocking the loop.
        case EAGAIN:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace

void AcceptLoop(int listener, int wake, const std::string& address,
                const std::atomic<bool>& closing,
                const std::function<void(UniqueFd fd, const sockaddr_storage& peer)>& take,
                const ErrorLog& log, const std::function<void()>& alive,
                std::chrono::milliseconds alivePeriod) {
    auto backoff = std::chrono::milliseconds(0);
    const bool ticking = alive && alivePeriod.count() > 0;
    auto nextAlive = std::chrono::steady_clock::now();
    while (!closing.load()) {
        int timeout = -1;
        if (ticking) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextAlive) {
                alive();
                nextAlive = now + alivePeriod;
            }
            // Rounded up, because 0.4 ms cut to 0 would make poll return at once and spin until
            // the time came.
            timeout = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(nextAlive - now).count());
        }
        pollfd ready[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        // An interrupted poll leaves revents at zero, so the loop goes round again and looks at
        // closing.
        if (::poll(ready, 2, timeout) < 0 && errno != EINTR) {
            throw std::system_error(errno, std::system_category(), "poll tcp " + address);
        }
        if (closing.load()) return;
        if ((ready[0].revents & POLLIN) == 0) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        UniqueFd fd(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len,
                              SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            const int err = errno;
            if (closing.load()) return;
            if (!isTemporaryAcceptError(err)) {
                throw std::system_error(err, std::system_category(), "accept tcp " + address);
            }
            // The connection not taken keeps the listener readable, so without a sleep the loop
            // would spin. The pauses run 5, 10, 20 and so on to 640 ms, then stay at 1000.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors or memory: wait for connections to end, longer each time.
                backoff = std::min<std::chrono::milliseconds>(
                    backoff == backoff.zero() ? std::chrono::milliseconds(5) : backoff * 2,
                    std::chrono::seconds(1));
                log("http: Accept error: " + ErrnoText(err) + "; retrying in " +
                    std::to_string(backoff.count()) + "ms\n");
                std::this_thread::sleep_for(backoff);
            }
            continue;
        }
        backoff = backoff.zero();
        take(std::move(fd), peer);
    }
}

}  // namespace platform
