#include "platform/http/socket_stream.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// What a recv that was not interrupted said.
Stream::Got gotOf(ssize_t n) {
    if (n > 0) return Stream::Got::Bytes(static_cast<std::size_t>(n));
    if (n == 0) return Stream::Got::End();
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Stream::Got::NothingYet();
    return Stream::Got::Failed();
}

// What a send that was not interrupted said.
Outbox::Sent sentOf(ssize_t n) {
    if (n >= 0) return Outbox::Sent::Taken(static_cast<std::size_t>(n));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Outbox::Sent::Blocked();
    return Outbox::Sent::Failed();
}

}  // namespace

Stream::Got SocketStream::TryRead(char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), data, size, MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) {
            const Got got = gotOf(n);
            // A stream socket that gives less than was asked for had no more; but after the
            // peer's end the end itself is still to read, and no event will tell of it.
            drained_ = got.kind == Got::Kind::kNothingYet ||
                       (!ended_ && n >= 0 && static_cast<std::size_t>(n) < size);
            return got;
        }
    }
}

Outbox::Sent SocketStream::Send(const char* data, std::size_t size, bool more) {
    for (;;) {
        const ssize_t n =
            ::send(fd_.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
        if (n >= 0 || errno != EINTR) return sentOf(n);
    }
}

Outbox::Sent SocketStream::SendFile(int fd, std::uint64_t offset, std::size_t size) {
    for (;;) {
        auto at = static_cast<off_t>(offset);
        const ssize_t n = ::sendfile(fd_.get(), fd, &at, size);
        if (n >= 0 || errno != EINTR) {
            // Not a file that sendfile takes: it goes as text.
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) return Outbox::Sent::AsText();
            return sentOf(n);
        }
    }
}

void SocketStream::PeerEnded() {
    ended_ = true;
    drained_ = false;
}

bool SocketStream::Write(std::string_view text, bool more) {
    return out_.Write(*this, text, more);
}

bool SocketStream::WriteOwned(std::string text, bool more) {
    return out_.WriteOwned(*this, std::move(text), more);
}

bool SocketStream::WriteBoth(std::string_view first, std::string_view second) {
    if (!out_.Empty()) return out_.Write(*this, first, true) && out_.Write(*this, second, false);
    // One call, so that a small reply leaves in one packet.
    iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n;
    do {
        n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        n = 0;
    }
    const auto sent = static_cast<std::size_t>(n);
    if (sent < first.size()) {
        return out_.Write(*this, first.substr(sent), true) && out_.Write(*this, second, false);
    }
    return out_.Write(*this, second.substr(sent - first.size()), false);
}

bool SocketStream::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
    return out_.WriteFile(*this, fd, offset, length, false);
}

Stream::Flushed SocketStream::FlushOutput() {
    return out_.Flush(*this);
}

void SocketStream::LimitSendBuffer(int bytes) {
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void SocketStream::CloseWrite() {
    ::shutdown(fd_.get(), SHUT_WR);
}

}  // namespace platform
