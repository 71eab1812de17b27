#include "platform/http/stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

namespace platform {

namespace {

// How long a connection that is closed on an error keeps reading what the client still sends,
// so that the reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

constexpr std::size_t kCopyPieceBytes = 64 << 10;

}  // namespace

bool CopyFileTo(Stream& out, int fd, std::uint64_t offset, std::uint64_t length) {
    std::string buf;
    while (length > 0) {
        buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyPieceBytes)));
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        const auto got = static_cast<std::size_t>(n);
        length -= got;
        offset += got;
        if (!out.Write(std::string_view(buf.data(), got), length > 0)) return false;
    }
    return true;
}

bool WaitSocketReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, -1);
        if (ready >= 0 || errno != EINTR) return ready > 0;
    }
}

bool SocketPeerGone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void DrainForAWhile(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    char sink[16 << 10];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
}

}  // namespace platform
