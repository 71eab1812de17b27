#include "platform/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/http/body_budget.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/listen.hpp"
#include "platform/http/socket_stream.hpp"
#include "platform/http/tls_stream.hpp"
#include "platform/sys_error.hpp"

namespace platform {

namespace {

// Connections are threads: a small stack lets a thousand idle ones cost little. Sanitizers
// widen every frame, so they get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kConnectionStackBytes = 1 << 20;
#else
constexpr std::size_t kConnectionStackBytes = 256 << 10;
#endif

}  // namespace

struct HttpServer::Shared {
    Shared(Handler handler, const ServerOptions& options)
        : context(std::move(handler), options) {}

    ConnectionContext context;
    std::shared_ptr<TlsContext> tls;
};

namespace {

struct Connection {
    std::shared_ptr<HttpServer::Shared> shared;
    UniqueFd fd;
    std::string remote_addr;
};

void serveTls(Connection& c) {
    TlsStream stream(std::move(c.fd), *c.shared->tls);
    std::string error;
    if (!stream.Handshake(error)) {
        // A client that connects and leaves without a word is a probe, not a fault.
        if (error != "EOF") {
            c.shared->context.log("http: TLS handshake error from " + c.remote_addr + ": " + error + "\n");
        }
        return;
    }
    ServeConnection(stream, c.shared->context, c.remote_addr);
}

void* connectionThread(void* arg) {
    std::unique_ptr<Connection> c(static_cast<Connection*>(arg));
    try {
        if (c->shared->tls) {
            serveTls(*c);
        } else {
            SocketStream stream(std::move(c->fd));
            ServeConnection(stream, c->shared->context, c->remote_addr);
        }
    } catch (...) {
        // Whatever went wrong belongs to this connection alone, which is gone with the socket.
    }
    return nullptr;
}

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

void startConnection(const std::shared_ptr<HttpServer::Shared>& shared, UniqueFd fd,
                     const sockaddr_storage& peer) {
    const int one = 1;
    // Replies go out whole, so Nagle's delay would only add latency.
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Keep-alive probes find peers that vanished, so that their threads end.
    const int idle = 15;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);

    auto c = std::make_unique<Connection>();
    c->shared = shared;
    c->fd = std::move(fd);
    c->remote_addr = FormatPeer(peer);

    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kConnectionStackBytes);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int err = ::pthread_create(&thread, &attr, connectionThread, c.get());
    ::pthread_attr_destroy(&attr);
    if (err == 0) {
        c.release();  // the thread owns it now
        return;
    }
    shared->context.log("http: cannot start a connection thread: " + ErrnoText(err) + "\n");
    // The connection closes as c goes; the next accept may find resources again.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

HttpServer::HttpServer(Handler handler, const ServerOptions& options)
    : shared_(std::make_shared<Shared>(std::move(handler), options)) {}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::Listen(const std::string& address) {
    Listener listener = ListenTcp(address);
    listener_ = std::move(listener.fd);
    address_ = address;
    return listener.port;
}

void HttpServer::UseTls(std::shared_ptr<TlsContext> tls) {
    shared_->tls = std::move(tls);
}

void HttpServer::Serve() {
    auto backoff = std::chrono::milliseconds(0);
    while (!closing_.load()) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        UniqueFd fd(
            ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
        if (!fd) {
            const int err = errno;
            if (closing_.load()) return;
            if (!isTemporaryAcceptError(err)) {
                throw std::system_error(err, std::system_category(), "accept tcp " + address_);
            }
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors or memory: wait for connections to end, longer each time.
                backoff = std::min<std::chrono::milliseconds>(
                    backoff == backoff.zero() ? std::chrono::milliseconds(5) : backoff * 2,
                    std::chrono::seconds(1));
                shared_->context.log("http: Accept error: " + ErrnoText(err) + "; retrying in " +
                            std::to_string(backoff.count()) + "ms\n");
                std::this_thread::sleep_for(backoff);
            }
            continue;
        }
        backoff = backoff.zero();
        startConnection(shared_, std::move(fd), peer);
    }
}

void HttpServer::Close() {
    closing_.store(true);
    // Wakes a blocked accept; the descriptor itself closes with the server.
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
}

}  // namespace platform
