#include "platform/http/server.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "platform/http/acceptor.hpp"
#include "platform/http/connection_owner.hpp"
#include "platform/http/listen.hpp"
#include "platform/http/worker_pool.hpp"

namespace platform {

namespace {

// How long a stop waits for requests still arriving on connections it had accepted: a handshake
// and a request head take well under this, even over a slow link.
constexpr std::chrono::milliseconds kArrivalGrace{1000};

}  // namespace

HttpServer::HttpServer(Handler handler, const ServerOptions& options)
    : pool_(std::make_shared<WorkerPool>(std::move(handler), options)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      alive_(options.alive),
      alivePeriod_(options.alive_period) {
    if (!wake_) throw std::system_error(errno, std::system_category(), "eventfd");
}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::Listen(const std::string& address) {
    Listener listener = ListenTcp(address);
    Adopt(std::move(listener.fd), address);
    ownListener_ = true;
    return listener.port;
}

void HttpServer::Adopt(UniqueFd listener, std::string address) {
    // Shared with the service manager, the flag reaches its copy too: every process that
    // accepts on it polls first.
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::system_category(), "listen tcp " + address);
    }
    listener_ = std::move(listener);
    address_ = std::move(address);
}

void HttpServer::UseTls(std::shared_ptr<TlsContext> tls) {
    pool_->tls = std::move(tls);
}

void HttpServer::Serve() {
    pool_->Start();
    AcceptLoop(
        listener_.get(), wake_.get(), address_, closing_,
        [this](UniqueFd fd, const sockaddr_storage& peer) {
            ConnectionOwner::Start(pool_, std::move(fd), peer);
        },
        pool_->context.log, alive_, alivePeriod_);
}

void HttpServer::Close() {
    closing_.store(true);
    const std::uint64_t one = 1;
    // Full only after 2^64 - 1 writes, and readable all the same: what the write says is moot.
    [[maybe_unused]] const ssize_t woken = ::write(wake_.get(), &one, sizeof one);
    // Our own listener refuses connections from now on; one the service manager holds goes on
    // listening, and the next process takes what waits in its queue.
    if (ownListener_) ::shutdown(listener_.get(), SHUT_RDWR);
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
    // Requests being answered end their connections once their replies have gone. Connections
    // between requests close now; one whose request may still be arriving (accepted just before
    // the stop, in its handshake, its head half in) has a short while to come in whole and be
    // answered, so that a restart under a socket the service manager holds loses no client it
    // had already taken from the queue.
    context.table.ShutAllWaiting(true);
    context.table.WaitEmpty(std::min(deadline, std::chrono::steady_clock::now() + kArrivalGrace));
    context.table.ShutAllWaiting();
    const bool drained = context.table.WaitEmpty(deadline);
    const bool joined = pool_->Stop(deadline);
    return drained && joined;
}

}  // namespace platform
