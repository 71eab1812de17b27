#include "platform/http/server.hpp"

#include <sys/socket.h>

#include <utility>

#include "platform/http/acceptor.hpp"
#include "platform/http/connection_owner.hpp"
#include "platform/http/listen.hpp"
#include "platform/http/worker_pool.hpp"

namespace platform {

HttpServer::HttpServer(Handler handler, const ServerOptions& options)
    : pool_(std::make_shared<WorkerPool>(std::move(handler), options)) {}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::Listen(const std::string& address) {
    Listener listener = ListenTcp(address);
    listener_ = std::move(listener.fd);
    address_ = address;
    return listener.port;
}

void HttpServer::UseTls(std::shared_ptr<TlsContext> tls) {
    pool_->tls = std::move(tls);
}

void HttpServer::Serve() {
    pool_->Start();
    AcceptLoop(
        listener_.get(), address_, closing_,
        [this](UniqueFd fd, const sockaddr_storage& peer) {
            ConnectionOwner::Start(pool_, std::move(fd), peer);
        },
        pool_->context.log);
}

void HttpServer::Close() {
    closing_.store(true);
    // Wakes a blocked accept; the descriptor itself closes with the server.
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
}

ConnectionTable::Counts HttpServer::Connections() const {
    return pool_->context.table.Count();
}

bool HttpServer::ConnectionsQuiet() const {
    return pool_->context.table.Quiet();
}

bool HttpServer::Shutdown(std::chrono::milliseconds grace) {
    Close();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    ConnectionContext& context = pool_->context;
    context.stopping.store(true);
    // Requests being answered end their connections once their replies have gone.
    context.table.ShutAllWaiting();
    const bool drained = context.table.WaitEmpty(deadline);
    const bool joined = pool_->Stop(deadline);
    return drained && joined;
}

}  // namespace platform
