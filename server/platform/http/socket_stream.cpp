#include "platform/http/socket_stream.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

// How much of a file body is handed to the kernel per call.
constexpr std::size_t kFileChunkBytes = 1 << 20;

bool sendAll(int fd, const char* data, std::size_t size, int flags) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

long SocketStream::Read(char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), data, size, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

long SocketStream::TryRead(char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), data, size, MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool SocketStream::Write(std::string_view text, bool more) {
    return sendAll(fd_.get(), text.data(), text.size(), more ? MSG_MORE : 0);
}

bool SocketStream::WriteBoth(std::string_view first, std::string_view second) {
    iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
    std::size_t at = 0;
    while (at < 2) {
        msghdr msg{};
        msg.msg_iov = iov + at;
        msg.msg_iovlen = 2 - at;
        const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (at < 2 && left >= iov[at].iov_len) left -= iov[at++].iov_len;
        if (at < 2) {
            iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
            iov[at].iov_len -= left;
        }
    }
    return true;
}

bool SocketStream::WriteFile(int fd, std::uint64_t from, std::uint64_t length) {
    const int sock = fd_.get();
    off_t offset = static_cast<off_t>(from);
    while (length > 0) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, kFileChunkBytes));
        const ssize_t n = ::sendfile(sock, fd, &offset, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EINVAL || errno == ENOSYS)) break;  // not a file sendfile takes
        if (n <= 0) return false;
        length -= static_cast<std::uint64_t>(n);
    }
    return CopyFileTo(*this, fd, static_cast<std::uint64_t>(offset), length);
}

void SocketStream::CloseWrite() {
    ::shutdown(fd_.get(), SHUT_WR);
}

void SocketStream::CloseWriteAndLinger() {
    ::shutdown(fd_.get(), SHUT_WR);
    DrainForAWhile(fd_.get());
}

}  // namespace platform
