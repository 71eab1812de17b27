#include "platform/http/tls_stream.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <utility>

namespace platform {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// Small pieces are gathered up to about one TLS record before they are sent.
constexpr std::size_t kGatherBytes = 16 << 10;

}  // namespace

struct TlsStream::Impl {
    Impl(asio::io_context& io, std::shared_ptr<ssl::context> ctx)
        : context(std::move(ctx)), stream(io, *context) {}

    std::shared_ptr<ssl::context> context;  // held for as long as the connection uses it
    ssl::stream<asio::ip::tcp::socket> stream;
    int fd = -1;
    bool failed = false;
};

TlsStream::TlsStream(UniqueFd fd, TlsContext& tls)
    : impl_(std::make_unique<Impl>(tls.Io(), tls.Current())) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
    const auto protocol = local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    boost::system::error_code ec;
    impl_->fd = fd.get();
    impl_->stream.next_layer().assign(protocol, fd.get(), ec);
    if (ec) {
        impl_->failed = true;
        impl_->fd = -1;
        return;  // fd closes as it goes
    }
    fd.release();  // the socket owns it now
}

TlsStream::~TlsStream() = default;

bool TlsStream::Handshake(std::string& error) {
    if (impl_->failed) {
        error = "socket not usable";
        return false;
    }
    boost::system::error_code ec;
    impl_->stream.handshake(ssl::stream_base::server, ec);
    if (ec) {
        impl_->failed = true;
        error = ec == asio::error::eof ? "EOF" : ec.message();
        return false;
    }
    return true;
}

long TlsStream::Read(char* data, std::size_t size) {
    return read(data, size, false);
}

long TlsStream::TryRead(char* data, std::size_t size) {
    return read(data, size, true);
}

bool TlsStream::WaitReadable() {
    return impl_->fd >= 0 && WaitSocketReadable(impl_->fd);
}

bool TlsStream::PeerGone() {
    return impl_->fd < 0 || SocketPeerGone(impl_->fd);
}

long TlsStream::read(char* data, std::size_t size, bool now) {
    // Whatever was held back must reach the peer before waiting on it.
    if (!pending_.empty() && !flush({})) impl_->failed = true;
    if (impl_->failed) {
        errno = EIO;
        return -1;
    }
    boost::system::error_code ec;
    auto& socket = impl_->stream.next_layer();
    // Without waiting, the engine still takes what it holds before asking the socket, and a
    // socket with nothing for it leaves the engine as it was.
    if (now) socket.non_blocking(true, ec);
    const std::size_t n = impl_->stream.read_some(asio::buffer(data, size), ec);
    if (now) {
        boost::system::error_code ignored;
        socket.non_blocking(false, ignored);
    }
    if (!ec) return static_cast<long>(n);
    if (now && ec == asio::error::would_block) {
        errno = EAGAIN;
        return -1;
    }
    // A peer that closes the connection without TLS's own end is gone all the same.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return 0;
    impl_->failed = true;
    errno = ec.category() == boost::system::system_category() ? ec.value() : EIO;
    return -1;
}

bool TlsStream::flush(std::string_view tail) {
    if (impl_->failed) return false;
    const std::string held = std::exchange(pending_, {});
    boost::system::error_code ec;
    if (held.size() + tail.size() <= kGatherBytes) {
        // One record for the lot.
        std::string joined = held;
        joined.append(tail);
        if (!joined.empty()) asio::write(impl_->stream, asio::buffer(joined), ec);
    } else {
        const std::array<asio::const_buffer, 2> both = {asio::buffer(held),
                                                        asio::buffer(tail.data(), tail.size())};
        asio::write(impl_->stream, both, ec);
    }
    if (ec) impl_->failed = true;
    return !ec;
}

bool TlsStream::Write(std::string_view text, bool more) {
    if (more && pending_.size() + text.size() <= kGatherBytes) {
        pending_.append(text);
        return !impl_->failed;
    }
    return flush(text);
}

bool TlsStream::WriteBoth(std::string_view first, std::string_view second) {
    return Write(first, true) && Write(second, false);
}

bool TlsStream::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
    return CopyFileTo(*this, fd, offset, length);
}

void TlsStream::CloseWrite() {
    flush({});
    if (impl_->fd < 0) return;
    // TLS's own end of the stream first, without waiting for the peer's answer to it: the socket
    // turns non-blocking, so the shutdown sends and returns.
    boost::system::error_code ec;
    if (!impl_->failed) {
        impl_->stream.next_layer().non_blocking(true, ec);
        impl_->stream.shutdown(ec);
        impl_->stream.next_layer().non_blocking(false, ec);
    }
    ::shutdown(impl_->fd, SHUT_WR);
}

void TlsStream::CloseWriteAndLinger() {
    CloseWrite();
    if (impl_->fd >= 0) DrainForAWhile(impl_->fd);
}

}  // namespace platform
