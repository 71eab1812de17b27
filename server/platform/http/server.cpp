#include "platform/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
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
#include "platform/sys/blocking.hpp"
#include "platform/sys/memory.hpp"
#include "platform/sys/sys_error.hpp"

namespace platform {

namespace {

// glibc keeps the stacks of ended threads for reuse, up to 40 MiB of them, each with some of
// its pages resident: large stacks (address space, not memory) keep that cache to a few, so that
// a burst of script runs leaves little behind.
constexpr std::size_t kWorkerStackBytes = 2 << 20;

// The threads that do HTTP work: about one a core, since the work is CPU-bound and more would
// only queue for the cores; a thread that waits for something else (a script) is replaced while
// it waits.
int httpThreads() {
    return static_cast<int>(std::max(2U, std::thread::hardware_concurrency()));
}

UniqueFd makeEventFd() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) throw std::system_error(errno, std::system_category(), "eventfd");
    return fd;
}

struct Accepted;

// Whether a connection waits for a wake, and a wake that came while it was being served.
struct WakeState {
    std::mutex mutex;
    Accepted* connection = nullptr;  // null once it is gone
    bool parked = false;
    bool pending = false;
};

}  // namespace

struct HttpServer::Shared : BlockingHooks, std::enable_shared_from_this<HttpServer::Shared> {
    Shared(Handler handler, const ServerOptions& options)
        : context(std::move(handler), options),
          ready(::epoll_create1(EPOLL_CLOEXEC)),
          woken_fd(makeEventFd()),
          stop_fd(makeEventFd()),
          threads(options.http_threads > 0 ? options.http_threads : httpThreads()) {
        if (!ready) throw std::system_error(errno, std::system_category(), "epoll_create1");
        // Both stay readable until handled, so that every waiting thread may see them.
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &woken_fd;
        ::epoll_ctl(ready.get(), EPOLL_CTL_ADD, woken_fd.get(), &ev);
        ev.data.ptr = &stop_fd;
        ::epoll_ctl(ready.get(), EPOLL_CTL_ADD, stop_fd.get(), &ev);
    }

    // A thread about to wait for a script lets another take up HTTP work meanwhile.
    void Enter() override;
    void Leave() override;

    // Hands a woken connection to the threads.
    void Woken(Accepted* a);
    // The next woken connection, or null.
    Accepted* TakeWoken();

    ConnectionContext context;
    std::shared_ptr<TlsContext> tls;
    // The connections waiting for their client, each armed for one wake-up.
    UniqueFd ready;
    // Readable while connections woken for a streamed reply wait in woken.
    UniqueFd woken_fd;
    std::mutex woken_mutex;
    std::deque<Accepted*> woken;
    // Readable once the threads are to end.
    UniqueFd stop_fd;

    const int threads;
    // Threads doing HTTP work or waiting for it; those waiting for a script are not counted.
    std::atomic<int> active = 0;
    // Threads alive, told when one ends.
    std::mutex live_mutex;
    std::condition_variable live_changed;
    int live = 0;
    // A thread that cannot be started is told once a second at most.
    std::mutex told_mutex;
    std::chrono::steady_clock::time_point last_told;
    std::size_t untold = 0;
};

namespace {

using Shared = HttpServer::Shared;

// One accepted connection, from its accept to its close: whichever thread serves it owns it,
// and between times the readiness set or its wake holds it.
struct Accepted {
    Accepted(std::shared_ptr<Shared> s, UniqueFd fd, std::string remote)
        : shared(std::move(s)),
          socket(fd.get()),
          remote_addr(std::move(remote)),
          wake(std::make_shared<WakeState>()) {
        wake->connection = this;
        StreamBody::Wake wake_fn = [w = wake, server = shared.get()] {
            Accepted* woken = nullptr;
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
            server->Woken(woken);
        };
        entry = shared->context.table.Add(socket, wake_fn);
        if (shared->tls) {
            stream = std::make_unique<TlsStream>(std::move(fd), *shared->tls);
        } else {
            stream = std::make_unique<SocketStream>(std::move(fd));
            handshaken = true;
        }
        connection.emplace(*stream, shared->context, remote_addr, entry, std::move(wake_fn));
    }
    ~Accepted() {
        {
            const std::lock_guard lock(wake->mutex);
            wake->connection = nullptr;
        }
        // The table lets go of the socket before it closes, so that it never shuts another's.
        connection.reset();
        shared->context.table.Remove(entry);
        // Bounded: a thread found here is returning from one system call.
        while (parking.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }

    std::shared_ptr<Shared> shared;
    int socket;
    std::string remote_addr;
    std::shared_ptr<WakeState> wake;
    ConnectionTable::Entry* entry = nullptr;
    std::unique_ptr<Stream> stream;
    std::optional<Connection> connection;
    bool handshaken = false;
    bool added = false;  // to the readiness set
    // Threads still in the call that parks the connection. The readiness set hands it over in
    // order, but that thread may not have returned from arming it when another takes it up and
    // ends it; and ThreadSanitizer sees no order in a re-arm. The socket closes once it is 0.
    std::atomic<int> parking = 0;
};

// Puts a connection in the readiness set until its socket is ready for events; false when it
// cannot be.
bool park(Accepted* a, std::uint32_t events) {
    a->shared->context.table.SetParked(a->entry, true);
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = a;
    const int op = a->added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    a->added = true;
    a->parking.fetch_add(1, std::memory_order_acq_rel);
    // From here another thread may take the connection up.
    const bool parked = ::epoll_ctl(a->shared->ready.get(), op, a->socket, &ev) == 0;
    a->parking.fetch_sub(1, std::memory_order_release);
    return parked;
}

constexpr std::uint32_t kReadable = EPOLLIN | EPOLLRDHUP;
constexpr std::uint32_t kWritable = EPOLLOUT;

// Leaves a connection to its wake; false when the wake has come already.
bool parkForWake(Accepted* a) {
    const std::lock_guard lock(a->wake->mutex);
    if (std::exchange(a->wake->pending, false)) return false;
    a->wake->parked = true;
    a->shared->context.table.SetParked(a->entry, true);
    return true;
}

// Serves a connection that has become ready, until it waits again or is over.
void serve(Accepted* a) {
    a->parking.load(std::memory_order_acquire);
    std::unique_ptr<Accepted> owned(a);
    Shared& shared = *a->shared;
    shared.context.table.SetParked(a->entry, false);
    try {
        if (!a->handshaken) {
            shared.context.table.SetPhase(a->entry, ConnectionTable::Phase::kHead);
            std::string error;
            switch (a->stream->Handshake(error)) {
                case Stream::Handshaken::kDone:
                    break;
                case Stream::Handshaken::kWantRead:
                    if (park(a, kReadable)) owned.release();
                    return;
                case Stream::Handshaken::kWantWrite:
                    if (park(a, kWritable)) owned.release();
                    return;
                case Stream::Handshaken::kClosed:
                    // A client that connects and leaves without a word is a probe, not a fault.
                    return;
                case Stream::Handshaken::kFailed:
                    shared.context.log("http: TLS handshake error from " + a->remote_addr + ": " +
                                       error + "\n");
                    return;
            }
            a->handshaken = true;
            shared.context.table.SetPhase(a->entry, ConnectionTable::Phase::kIdle);
        }
        for (;;) {
            switch (a->connection->Serve()) {
                case Connection::State::kWaitReadable:
                    if (park(a, kReadable)) owned.release();
                    return;
                case Connection::State::kWaitWritable:
                    if (park(a, kWritable)) owned.release();
                    return;
                case Connection::State::kWaitWake:
                    if (parkForWake(a)) {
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

void startWorker(const std::shared_ptr<Shared>& shared);

// Waits for a connection to become ready and serves it, over and over, until the server stops
// or, back from a wait for a script, it finds enough others doing its work.
void* workerThread(void* arg) {
    const std::shared_ptr<Shared> shared(std::move(*static_cast<std::shared_ptr<Shared>*>(arg)));
    delete static_cast<std::shared_ptr<Shared>*>(arg);
    SetBlockingHooks(shared.get());
    for (;;) {
        epoll_event ev{};
        if (::epoll_wait(shared->ready.get(), &ev, 1, -1) <= 0) continue;
        if (ev.data.ptr == &shared->stop_fd) {
            shared->active.fetch_sub(1);
            break;
        }
        if (ev.data.ptr == &shared->woken_fd) {
            if (Accepted* a = shared->TakeWoken()) serve(a);
        } else {
            serve(static_cast<Accepted*>(ev.data.ptr));
        }
        int now = shared->active.load();
        bool surplus = false;
        while (now > shared->threads) {
            if (shared->active.compare_exchange_weak(now, now - 1)) {
                surplus = true;
                break;
            }
        }
        if (surplus) {
            // What the thread's wait held goes back to the system with it.
            TrimFreedMemory();
            break;
        }
    }
    SetBlockingHooks(nullptr);
    {
        const std::lock_guard lock(shared->live_mutex);
        --shared->live;
    }
    shared->live_changed.notify_all();
    return nullptr;
}

void startWorker(const std::shared_ptr<Shared>& shared) {
    {
        const std::lock_guard lock(shared->live_mutex);
        ++shared->live;
    }
    shared->active.fetch_add(1);
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    auto* arg = new std::shared_ptr<Shared>(shared);
    const int err = ::pthread_create(&thread, &attr, workerThread, arg);
    ::pthread_attr_destroy(&attr);
    if (err == 0) return;
    delete arg;
    shared->active.fetch_sub(1);
    {
        const std::lock_guard lock(shared->live_mutex);
        --shared->live;
    }
    shared->live_changed.notify_all();
    // The threads serving now take up waiting connections as they finish. Told once a second
    // at most, however often it happens.
    std::size_t told = 0;
    {
        const std::lock_guard lock(shared->told_mutex);
        ++shared->untold;
        const auto now = std::chrono::steady_clock::now();
        if (now - shared->last_told < std::chrono::seconds(1)) return;
        shared->last_told = now;
        told = std::exchange(shared->untold, 0);
    }
    shared->context.log("http: cannot start a thread: " + ErrnoText(err) + " (" +
                        std::to_string(told) + " times)\n");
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
    if (park(a.get(), kReadable)) a.release();
}

}  // namespace

void Shared::Enter() {
    if (active.fetch_sub(1) - 1 < threads && !context.stopping.load()) {
        startWorker(shared_from_this());
    }
}

void Shared::Leave() {
    active.fetch_add(1);
}

void Shared::Woken(Accepted* a) {
    const std::lock_guard lock(woken_mutex);
    woken.push_back(a);
    if (woken.size() == 1) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(woken_fd.get(), &one, sizeof one);
    }
}

Accepted* Shared::TakeWoken() {
    const std::lock_guard lock(woken_mutex);
    if (woken.empty()) return nullptr;
    Accepted* a = woken.front();
    woken.pop_front();
    if (woken.empty()) {
        std::uint64_t count;
        [[maybe_unused]] const auto n = ::read(woken_fd.get(), &count, sizeof count);
    }
    return a;
}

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
    if (!started_.exchange(true)) {
        for (int i = 0; i < shared_->threads; ++i) startWorker(shared_);
    }
    auto backoff = std::chrono::milliseconds(0);
    while (!closing_.load()) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                              SOCK_CLOEXEC | SOCK_NONBLOCK));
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

bool HttpServer::Shutdown(std::chrono::milliseconds grace) {
    Close();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    Shared& shared = *shared_;
    shared.context.stopping.store(true);
    // Requests being answered end their connections once their replies have gone.
    shared.context.table.ShutAllWaiting();
    const bool drained = shared.context.table.WaitEmpty(deadline);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(shared.stop_fd.get(), &one, sizeof one);
    std::unique_lock lock(shared.live_mutex);
    const bool joined =
        shared.live_changed.wait_until(lock, deadline, [&] { return shared.live == 0; });
    return drained && joined;
}

}  // namespace platform
