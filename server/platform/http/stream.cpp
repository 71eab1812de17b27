/*
 * Asks poll about one socket: the two waits have no timeout and start again when a signal
 * interrupts them, while the check for a departed peer returns at once.
 */
#include "platform/http/stream.hpp"

#include <poll.h>

#include <cerrno>

namespace platform {

namespace {

bool waitSocket(int fd, short events) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, -1);
        if (ready >= 0 || errno != EINTR) return ready > 0;
    }
}

}  // namespace

bool WaitSocketReadable(int fd) {
    return waitSocket(fd, POLLIN);
}

bool WaitSocketWritable(int fd) {
    return waitSocket(fd, POLLOUT);
}

bool SocketPeerGone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace platform
