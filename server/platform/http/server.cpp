#include "platform/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/http/body_budget.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/listen.hpp"
#include "platform/http/socket_stream.hpp"
#include "platform/http/tls_stream.hpp"
#include "platform/sys/memory.hpp"
#include "platform/sys/sys_error.hpp"

namespace platform {

namespace {

// Threads serve requests in progress; a connection waiting for its client waits in the server's
// readiness set instead. glibc keeps the stacks of ended threads for reuse, up to 40 MiB of
// them, each with some of its pages resident: large stacks (address space, not memory) keep
// that cache to a few, so that a burst of script runs leaves little behind.
constexpr std::size_t kWorkerStackBytes = 2 << 20;
// Threads beyond this many that have waited this long for work end, so that a burst of script
// runs leaves no crowd of idle threads behind.
constexpr int kSpareWorkers = 2;
constexpr int kSpareWorkerWaitMs = 2000;
// How long ready connections wait for a busy thread before another starts, and the most started
// at once.
constexpr std::chrono::microseconds kSpawnAfter{500};
constexpr int kSpawnBurstMax = 32;

}  // namespace

struct HttpServer::Shared {
    Shared(Handler handler, const ServerOptions& options)
        : context(std::move(handler), options), ready(::epoll_create1(EPOLL_CLOEXEC)) {
        if (!ready) throw std::system_error(errno, std::system_category(), "epoll_create1");
    }

    ConnectionContext context;
    std::shared_ptr<TlsContext> tls;
    // The connections waiting for their client's bytes, each armed for one wake-up.
    UniqueFd ready;
    // Threads waiting for a connection to become readable.
    std::atomic<int> waiting = 0;
    // Told when the last waiting thread took a connection up, so that more threads start if
    // ready connections then find none.
    std::mutex spawn_mutex;
    std::condition_variable spawn_wake;
    bool spawn_needed = false;
};

namespace {

using Shared = HttpServer::Shared;

// One accepted connection, from its accept to its close.
struct Accepted {
    Accepted(std::shared_ptr<Shared> s, UniqueFd fd, std::string remote)
        : shared(std::move(s)), socket(fd.get()), remote_addr(std::move(remote)) {
        entry = shared->context.table.Add(socket);
        if (shared->tls) {
            stream = std::make_unique<TlsStream>(std::move(fd), *shared->tls);
        } else {
            stream = std::make_unique<SocketStream>(std::move(fd));
            handshaken = true;
        }
        connection.emplace(*stream, shared->context, remote_addr, entry);
    }
    ~Accepted() {
        // The table lets go of the socket before it closes, so that it never shuts another's.
        connection.reset();
        shared->context.table.Remove(entry);
        // Bounded: a thread found here is returning from one system call.
        while (parking.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }

    std::shared_ptr<Shared> shared;
    int socket;
    std::string remote_addr;
    ConnectionTable::Entry* entry = nullptr;
    std::unique_ptr<Stream> stream;
    std::optional<Connection> connection;
    bool handshaken = false;
    // Threads still in the call that parks the connection. The readiness set hands it over in
    // order, but that thread may not have returned from arming it when another takes it up and
    // ends it; and ThreadSanitizer sees no order in a re-arm. The socket closes once it is 0.
    std::atomic<int> parking = 0;
};

// Puts a connection in the readiness set until its next bytes arrive; false when it cannot be.
bool park(Accepted* a, int op) {
    a->shared->context.table.SetParked(a->entry, true);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = a;
    a->parking.fetch_add(1, std::memory_order_acq_rel);
    // From here another thread may take the connection up.
    const bool parked = ::epoll_ctl(a->shared->ready.get(), op, a->socket, &ev) == 0;
    a->parking.fetch_sub(1, std::memory_order_release);
    return parked;
}

// Serves a connection that has become readable, until it waits again or is over.
void serve(Accepted* a) {
    a->parking.load(std::memory_order_acquire);
    std::unique_ptr<Accepted> owned(a);
    Shared& shared = *a->shared;
    shared.context.table.SetParked(a->entry, false);
    try {
        if (!a->handshaken) {
            shared.context.table.SetPhase(a->entry, ConnectionTable::Phase::kHead);
            std::string error;
            if (!static_cast<TlsStream&>(*a->stream).Handshake(error)) {
                // A client that connects and leaves without a word is a probe, not a fault.
                if (error != "EOF") {
                    shared.context.log("http: TLS handshake error from " + a->remote_addr + ": " +
                                       error + "\n");
                }
                return;
            }
            a->handshaken = true;
            shared.context.table.SetPhase(a->entry, ConnectionTable::Phase::kIdle);
        }
        if (a->connection->Serve() == Connection::State::kWaiting && park(a, EPOLL_CTL_MOD)) {
            owned.release();  // the readiness set holds it now
        }
    } catch (...) {
        // Whatever went wrong belongs to this connection alone, which is gone with the socket.
    }
}

void startWorker(const std::shared_ptr<Shared>& shared);

// Waits for a connection to become readable and serves it, over and over; the last thread
// waiting tells the spawner before it serves.
void* workerThread(void* arg) {
    const std::shared_ptr<Shared> shared(std::move(*static_cast<std::shared_ptr<Shared>*>(arg)));
    delete static_cast<std::shared_ptr<Shared>*>(arg);
    for (;;) {
        // The first few to wait need no timer: they never end.
        const int before = shared->waiting.fetch_add(1);
        epoll_event ev{};
        const int n = ::epoll_wait(shared->ready.get(), &ev, 1,
                                   before < kSpareWorkers ? -1 : kSpareWorkerWaitMs);
        if (n <= 0) {
            if (n == 0) {
                // Ends only while enough others still wait.
                int now = shared->waiting.load();
                while (now > kSpareWorkers) {
                    if (shared->waiting.compare_exchange_weak(now, now - 1)) {
                        // What the burst's threads freed goes back to the system with them.
                        TrimFreedMemory();
                        return nullptr;
                    }
                }
            }
            shared->waiting.fetch_sub(1);
            continue;
        }
        if (shared->waiting.fetch_sub(1) == 1) {
            {
                const std::lock_guard lock(shared->spawn_mutex);
                shared->spawn_needed = true;
            }
            shared->spawn_wake.notify_one();
        }
        serve(static_cast<Accepted*>(ev.data.ptr));
    }
}

// Starts threads while connections are ready and no thread waits for them: after a short
// while, so that a thread busy with a quick request comes back to them first, and in growing
// numbers, so that many long requests at once soon have a thread each. Sleeps while threads
// wait.
void* spawnerThread(void* arg) {
    const std::shared_ptr<Shared> shared(std::move(*static_cast<std::shared_ptr<Shared>*>(arg)));
    delete static_cast<std::shared_ptr<Shared>*>(arg);
    for (;;) {
        {
            std::unique_lock lock(shared->spawn_mutex);
            shared->spawn_wake.wait(lock, [&] { return shared->spawn_needed; });
            shared->spawn_needed = false;
        }
        int burst = 1;
        pollfd ready{shared->ready.get(), POLLIN, 0};
        while (shared->waiting.load() == 0) {
            // Until a connection is ready there is nothing to start a thread for: a long script
            // run with nobody else about costs no wake-ups.
            if (::poll(&ready, 1, -1) <= 0) continue;
            std::this_thread::sleep_for(kSpawnAfter);
            if (shared->waiting.load() != 0) break;
            if (::poll(&ready, 1, 0) <= 0) continue;  // taken up meanwhile
            for (int i = 0; i < burst; ++i) startWorker(shared);
            burst = std::min(burst * 2, kSpawnBurstMax);
        }
    }
}

void startThread(void* (*body)(void*), const std::shared_ptr<Shared>& shared) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    auto* arg = new std::shared_ptr<Shared>(shared);
    const int err = ::pthread_create(&thread, &attr, body, arg);
    ::pthread_attr_destroy(&attr);
    if (err != 0) {
        delete arg;
        // The threads serving now take up waiting connections as they finish.
        shared->context.log("http: cannot start a thread: " + ErrnoText(err) + "\n");
    }
}

void startWorker(const std::shared_ptr<Shared>& shared) {
    startThread(workerThread, shared);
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

void startConnection(const std::shared_ptr<Shared>& shared, UniqueFd fd,
                     const sockaddr_storage& peer) {
    const int one = 1;
    // Replies go out whole, so Nagle's delay would only add latency.
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Keep-alive probes find peers that vanished, so that their connections end.
    const int idle = 15;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);

    auto a = std::make_unique<Accepted>(shared, std::move(fd), FormatPeer(peer));
    // Even its first bytes are waited for in the readiness set.
    if (park(a.get(), EPOLL_CTL_ADD)) a.release();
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
    startWorker(shared_);
    startThread(spawnerThread, shared_);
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
