#include "platform/http/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <utility>

namespace platform {

namespace {

// Small pieces are gathered up to about one TLS record before they are sent.
constexpr std::size_t kGatherBytes = 16 << 10;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

std::string sslErrorText() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "connection failed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The engine's first error, in its words, and the rest of its queue dropped.
Failure sslFailure() {
    Failure failure = Fail(sslErrorText());
    ERR_clear_error();
    return failure;
}

}  // namespace

struct TlsStream::Impl {
    std::shared_ptr<boost::asio::ssl::context> context;  // held while the connection uses it
    UniqueFd fd;
    std::unique_ptr<SSL, SslFree> ssl;
    bool failed = false;
};

TlsStream::TlsStream(UniqueFd fd, TlsContext& tls) : impl_(std::make_unique<Impl>()) {
    impl_->context = tls.Current();
    impl_->fd = std::move(fd);
}

TlsStream::~TlsStream() = default;

namespace {

enum class FirstRecord { kWhole, kPart, kClosed };

// Whether the client's first record has arrived whole, looked at without taking it: until it
// has, a connection costs no engine and no buffer, however long the client takes.
FirstRecord firstRecord(int fd) {
    unsigned char head[5];
    const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return FirstRecord::kClosed;
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? FirstRecord::kPart
                                                                         : FirstRecord::kClosed;
    }
    if (n < static_cast<ssize_t>(sizeof head)) return FirstRecord::kPart;
    // Not a handshake record: the engine says what is wrong with it.
    constexpr unsigned char kHandshake = 22;
    if (head[0] != kHandshake) return FirstRecord::kWhole;
    const std::size_t need = sizeof head + ((std::size_t{head[3]} << 8) | head[4]);
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0) return FirstRecord::kWhole;
    return static_cast<std::size_t>(queued) >= need ? FirstRecord::kWhole : FirstRecord::kPart;
}

}  // namespace

Result<Stream::Handshaken> TlsStream::Handshake() {
    if (impl_->failed) return Fail("socket not usable");
    if (!impl_->ssl) {
        switch (firstRecord(impl_->fd.get())) {
            case FirstRecord::kWhole:
                break;
            case FirstRecord::kPart:
                if (!ended_) return Handshaken::kWantRead;
                // The rest of it will never come.
                impl_->failed = true;
                return Handshaken::kClosed;
            case FirstRecord::kClosed:
                impl_->failed = true;
                return Handshaken::kClosed;
        }
        impl_->ssl.reset(SSL_new(impl_->context->native_handle()));
        if (!impl_->ssl || SSL_set_fd(impl_->ssl.get(), impl_->fd.get()) != 1) {
            impl_->failed = true;
            return sslFailure();
        }
        // A write the socket does not take whole is offered again from where the outbox keeps
        // it; the buffers of a connection that waits go back to the allocator.
        SSL_set_mode(impl_->ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                           SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                           SSL_MODE_RELEASE_BUFFERS);
        SSL_set_accept_state(impl_->ssl.get());
    }
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(impl_->ssl.get());
    if (rc == 1) return Handshaken::kDone;
    switch (SSL_get_error(impl_->ssl.get(), rc)) {
        case SSL_ERROR_WANT_READ:
            if (!ended_) return Handshaken::kWantRead;
            impl_->failed = true;
            return Handshaken::kClosed;
        case SSL_ERROR_WANT_WRITE:
            return Handshaken::kWantWrite;
        case SSL_ERROR_ZERO_RETURN:
            impl_->failed = true;
            return Handshaken::kClosed;
        case SSL_ERROR_SYSCALL: {
            impl_->failed = true;
            // The peer closed the connection before a word, or reset it.
            if (ERR_peek_error() == 0 && (errno == 0 || errno == ECONNRESET)) {
                return Handshaken::kClosed;
            }
            if (ERR_peek_error() != 0) return Fail(sslErrorText());
            return SystemFail(errno);
        }
        default:
            impl_->failed = true;
            // A client that leaves in the middle of the handshake is a probe, as one that
            // leaves before it.
            if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ERR_clear_error();
                return Handshaken::kClosed;
            }
            return sslFailure();
    }
}

Stream::Got TlsStream::TryRead(char* data, std::size_t size) {
    // Whatever was held back must reach the peer before waiting on it.
    if (!gathered_.empty() && !release()) impl_->failed = true;
    if (impl_->failed || !impl_->ssl) return Got::Failed();
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    drained_ = false;
    if (SSL_read_ex(impl_->ssl.get(), data, size, &got) == 1) return Got::Bytes(got);
    switch (SSL_get_error(impl_->ssl.get(), 0)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            drained_ = true;
            return Got::NothingYet();
        case SSL_ERROR_ZERO_RETURN:
            return Got::End();
        case SSL_ERROR_SYSCALL:
            // A peer that closes the connection without TLS's own end is gone all the same.
            if (ERR_peek_error() == 0 && errno == 0) return Got::End();
            [[fallthrough]];
        default:
            ERR_clear_error();
            impl_->failed = true;
            return Got::Failed();
    }
}

bool TlsStream::WaitReadable() {
    return !impl_->failed && WaitSocketReadable(impl_->fd.get());
}

bool TlsStream::WaitWritable() {
    return !impl_->failed && WaitSocketWritable(impl_->fd.get());
}

bool TlsStream::PeerGone() {
    return impl_->failed || SocketPeerGone(impl_->fd.get());
}

void TlsStream::PeerEnded() {
    ended_ = true;
    drained_ = false;
}

bool TlsStream::HoldsReadAhead() const {
    return !impl_->failed && impl_->ssl && SSL_has_pending(impl_->ssl.get()) == 1;
}

Outbox::Sent TlsStream::Send(const char* data, std::size_t size, bool /*more*/) {
    if (impl_->failed || !impl_->ssl) return Outbox::Sent::Failed();
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(impl_->ssl.get(), data, size, &written) == 1) {
        return Outbox::Sent::Taken(written);
    }
    switch (SSL_get_error(impl_->ssl.get(), 0)) {
        case SSL_ERROR_WANT_WRITE:
        case SSL_ERROR_WANT_READ:
            return Outbox::Sent::Blocked();
        default:
            ERR_clear_error();
            impl_->failed = true;
            return Outbox::Sent::Failed();
    }
}

Outbox::Sent TlsStream::SendFile(int /*fd*/, std::uint64_t /*offset*/, std::size_t /*size*/) {
    return Outbox::Sent::AsText();
}

bool TlsStream::release() {
    if (gathered_.empty()) return true;
    return out_.WriteOwned(*this, std::exchange(gathered_, {}), false);
}

bool TlsStream::Write(std::string_view text, bool more) {
    if (more && out_.Empty() && gathered_.size() + text.size() <= kGatherBytes) {
        gathered_.append(text);
        return !impl_->failed;
    }
    if (!gathered_.empty() && gathered_.size() + text.size() <= kGatherBytes) {
        // One record for the lot.
        gathered_.append(text);
        return release();
    }
    return release() && out_.Write(*this, text, more);
}

bool TlsStream::WriteBoth(std::string_view first, std::string_view second) {
    return Write(first, true) && Write(second, false);
}

bool TlsStream::WriteOwned(std::string text, bool more) {
    if (text.size() <= kGatherBytes) return Write(text, more);
    return release() && out_.WriteOwned(*this, std::move(text), more);
}

bool TlsStream::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
    return release() && out_.WriteFile(*this, fd, offset, length, false);
}

Stream::Flushed TlsStream::FlushOutput() {
    if (!release()) return Flushed::kFailed;
    return out_.Flush(*this);
}

void TlsStream::LimitSendBuffer(int bytes) {
    ::setsockopt(impl_->fd.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void TlsStream::CloseWrite() {
    if (!impl_->failed && impl_->ssl && release()) {
        // TLS's own end of the stream first, without waiting for the peer's answer to it.
        ERR_clear_error();
        SSL_shutdown(impl_->ssl.get());
        ERR_clear_error();
    }
    ::shutdown(impl_->fd.get(), SHUT_WR);
}

}  // namespace platform
