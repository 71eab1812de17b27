#include "platform/http/connection_owner.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <utility>

#include "platform/http/listen.hpp"
#include "platform/http/socket_stream.hpp"
#include "platform/http/tls_stream.hpp"
#include "platform/http/worker_pool.hpp"

namespace platform {

ConnectionOwner::ConnectionOwner(std::shared_ptr<WorkerPool> pool, ConnectionToken token,
                                 UniqueFd fd, std::string remote)
    : pool_(std::move(pool)), token_(token), remoteAddr_(std::move(remote)) {
    StreamBody::Wake wake = [pool = pool_.get(), token] { pool->Wake(token); };
    entry_ = pool_->context.table.Add(fd.get(), wake);
    if (pool_->tls) {
        stream_ = std::make_unique<TlsStream>(std::move(fd), *pool_->tls);
    } else {
        stream_ = std::make_unique<SocketStream>(std::move(fd));
        handshaken_ = true;
    }
    connection_.emplace(*stream_, pool_->context, remoteAddr_, entry_, std::move(wake));
}

ConnectionOwner::~ConnectionOwner() {
    // The table lets go of the socket before it closes, so that it never shuts another's.
    connection_.reset();
    pool_->context.table.Remove(entry_);
    pool_->Free(token_);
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

    const auto token = pool->Reserve();
    if (!token) return;  // more connections than slots: the socket closes
    const int socket = fd.get();
    std::unique_ptr<ConnectionOwner> c(
        new ConnectionOwner(pool, *token, std::move(fd), FormatPeer(peer)));
    // Even its first bytes are waited for in the readiness set.
    if (!pool->Watch(socket, *token)) return;
    pool->Publish(*token, c.release());
}

ConnectionOwner::Step ConnectionOwner::step() {
    ConnectionContext& context = pool_->context;
    // Whatever it waits for, a connection whose peer is gone, or that the table shut to make
    // room, is over: nothing it waits for will come, and its descriptor is wanted.
    if (entry_->shut.load(std::memory_order_relaxed)) return Step::kOver;
    switch (pool_->PeerOf(token_)) {
        case WorkerPool::Peer::kThere:
            break;
        case WorkerPool::Peer::kEnded:
            if (!std::exchange(peerEnded_, true)) connection_->PeerEnded();
            break;
        case WorkerPool::Peer::kGone:
            return Step::kOver;
    }
    if (!handshaken_) {
        context.table.SetPhase(entry_, ConnectionTable::Phase::kHead);
        const Result<Stream::Handshaken> handshake = stream_->Handshake();
        if (!handshake) {
            context.log("http: TLS handshake error from " + remoteAddr_ + ": " +
                        handshake.error().text + "\n");
            return Step::kOver;
        }
        switch (*handshake) {
            case Stream::Handshaken::kDone:
                break;
            case Stream::Handshaken::kWantRead:
            case Stream::Handshaken::kWantWrite:
                return Step::kWait;
            case Stream::Handshaken::kClosed:
                // A client that connects and leaves without a word is a probe, not a fault.
                return Step::kOver;
        }
        handshaken_ = true;
        context.table.SetPhase(entry_, ConnectionTable::Phase::kIdle);
    }
    switch (connection_->Serve()) {
        case Connection::State::kWaitReadable:
        case Connection::State::kWaitWritable:
        case Connection::State::kWaitWake:
            return Step::kWait;
        case Connection::State::kYield:
            return Step::kYield;
        case Connection::State::kOver:
            break;
    }
    return Step::kOver;
}

void ConnectionOwner::Serve(ConnectionOwner* c) {
    ConnectionTable& table = c->pool_->context.table;
    for (;;) {
        table.SetParked(c->entry_, false);
        Step next;
        try {
            next = c->step();
        } catch (...) {
            // Whatever went wrong belongs to this connection alone, which is gone with the socket.
            next = Step::kOver;
        }
        switch (next) {
            case Step::kWait:
                table.SetParked(c->entry_, true);
                // From here another thread may take the connection up.
                if (c->pool_->Release(c->token_)) return;
                break;  // something came meanwhile
            case Step::kYield:
                c->pool_->Yield(c->token_);
                return;
            case Step::kOver:
                delete c;
                return;
        }
    }
}

}  // namespace platform
