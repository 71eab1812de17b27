#include "platform/http/connection_owner.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>

#include <thread>
#include <utility>

#include "platform/http/listen.hpp"
#include "platform/http/socket_stream.hpp"
#include "platform/http/tls_stream.hpp"
#include "platform/http/worker_pool.hpp"

namespace platform {
namespace {

constexpr std::uint32_t kReadable = EPOLLIN | EPOLLRDHUP;
constexpr std::uint32_t kWritable = EPOLLOUT;

}  // namespace

ConnectionOwner::ConnectionOwner(std::shared_ptr<WorkerPool> pool, UniqueFd fd, std::string remote)
    : pool_(std::move(pool)),
      socket_(fd.get()),
      remoteAddr_(std::move(remote)),
      wake_(std::make_shared<WakeState>()) {
    wake_->connection = this;
    StreamBody::Wake wake_fn = [w = wake_, pool = pool_.get()] {
        ConnectionOwner* woken = nullptr;
        {
            const std::lock_guard lock(w->mutex);
            if (!w->connection) return;
            if (!w->parked) {
                w->pending = true;
                return;
            }
            w->parked = false;
            woken = w->connection;
        }
        pool->Woken(woken);
    };
    entry_ = pool_->context.table.Add(socket_, wake_fn);
    if (pool_->tls) {
        stream_ = std::make_unique<TlsStream>(std::move(fd), *pool_->tls);
    } else {
        stream_ = std::make_unique<SocketStream>(std::move(fd));
        handshaken_ = true;
    }
    connection_.emplace(*stream_, pool_->context, remoteAddr_, entry_, std::move(wake_fn));
}

ConnectionOwner::~ConnectionOwner() {
    {
        const std::lock_guard lock(wake_->mutex);
        wake_->connection = nullptr;
    }
    // The table lets go of the socket before it closes, so that it never shuts another's.
    connection_.reset();
    pool_->context.table.Remove(entry_);
    // Bounded: a thread found here is returning from one system call.
    while (parking_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void ConnectionOwner::Start(const std::shared_ptr<WorkerPool>& pool, UniqueFd fd,
                            const sockaddr_storage& peer) {
    const int one = 1;
    // Replies go out whole, so Nagle's delay would only add latency.
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Keep-alive probes find peers that vanished, so that their connections end.
    const int idle = 15;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);

    std::unique_ptr<ConnectionOwner> c(new ConnectionOwner(pool, std::move(fd), FormatPeer(peer)));
    // Even its first bytes are waited for in the readiness set.
    if (c->park(kReadable)) c.release();
}

bool ConnectionOwner::park(std::uint32_t events) {
    pool_->context.table.SetParked(entry_, true);
    const bool added = std::exchange(added_, true);
    parking_.fetch_add(1, std::memory_order_acq_rel);
    // From here another thread may take the connection up.
    const bool parked = pool_->Arm(socket_, events, added, this);
    parking_.fetch_sub(1, std::memory_order_release);
    return parked;
}

// Leaves the connection to its wake; false when the wake has come already.
bool ConnectionOwner::parkForWake() {
    const std::lock_guard lock(wake_->mutex);
    if (std::exchange(wake_->pending, false)) return false;
    wake_->parked = true;
    pool_->context.table.SetParked(entry_, true);
    return true;
}

void ConnectionOwner::Serve(ConnectionOwner* c) {
    c->parking_.load(std::memory_order_acquire);
    std::unique_ptr<ConnectionOwner> owned(c);
    ConnectionContext& context = c->pool_->context;
    context.table.SetParked(c->entry_, false);
    try {
        if (!c->handshaken_) {
            context.table.SetPhase(c->entry_, ConnectionTable::Phase::kHead);
            std::string error;
            switch (c->stream_->Handshake(error)) {
                case Stream::Handshaken::kDone:
                    break;
                case Stream::Handshaken::kWantRead:
                    if (c->park(kReadable)) owned.release();
                    return;
                case Stream::Handshaken::kWantWrite:
                    if (c->park(kWritable)) owned.release();
                    return;
                case Stream::Handshaken::kClosed:
                    // A client that connects and leaves without a word is a probe, not a fault.
                    return;
                case Stream::Handshaken::kFailed:
                    context.log("http: TLS handshake error from " + c->remoteAddr_ + ": " + error +
                                "\n");
                    return;
            }
            c->handshaken_ = true;
            context.table.SetPhase(c->entry_, ConnectionTable::Phase::kIdle);
        }
        for (;;) {
            switch (c->connection_->Serve()) {
                case Connection::State::kWaitReadable:
                    if (c->park(kReadable)) owned.release();
                    return;
                case Connection::State::kWaitWritable:
                    if (c->park(kWritable)) owned.release();
                    return;
                case Connection::State::kWaitWake:
                    if (c->parkForWake()) {
                        owned.release();
                        return;
                    }
                    break;  // woken meanwhile
                case Connection::State::kOver:
                    return;
            }
        }
    } catch (...) {
        // Whatever went wrong belongs to this connection alone, which is gone with the socket.
    }
}

}  // namespace platform
