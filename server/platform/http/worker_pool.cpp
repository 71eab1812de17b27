#include "platform/http/worker_pool.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/http/connection_owner.hpp"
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

}  // namespace

WorkerPool::WorkerPool(Handler handler, const ServerOptions& options)
    : context(std::move(handler), options),
      ready_(::epoll_create1(EPOLL_CLOEXEC)),
      wokenFd_(makeEventFd()),
      stopFd_(makeEventFd()),
      threads_(options.http_threads > 0 ? options.http_threads : httpThreads()) {
    if (!ready_) throw std::system_error(errno, std::system_category(), "epoll_create1");
    // Both stay readable until handled, so that every waiting thread may see them.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wokenFd_;
    ::epoll_ctl(ready_.get(), EPOLL_CTL_ADD, wokenFd_.get(), &ev);
    ev.data.ptr = &stopFd_;
    ::epoll_ctl(ready_.get(), EPOLL_CTL_ADD, stopFd_.get(), &ev);
}

void WorkerPool::Start() {
    if (started_.exchange(true)) return;
    for (int i = 0; i < threads_; ++i) startWorker();
}

bool WorkerPool::Stop(std::chrono::steady_clock::time_point deadline) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stopFd_.get(), &one, sizeof one);
    std::unique_lock lock(liveMutex_);
    return liveChanged_.wait_until(lock, deadline, [&] { return live_ == 0; });
}

bool WorkerPool::Arm(int socket, std::uint32_t events, bool added, ConnectionOwner* c) {
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = c;
    return ::epoll_ctl(ready_.get(), added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &ev) == 0;
}

// Waits for a connection to become ready and serves it, over and over, until the server stops
// or, back from a wait for a script, it finds enough others doing its work.
void* WorkerPool::workerThread(void* arg) {
    const std::shared_ptr<WorkerPool> pool(
        std::move(*static_cast<std::shared_ptr<WorkerPool>*>(arg)));
    delete static_cast<std::shared_ptr<WorkerPool>*>(arg);
    SetBlockingHooks(pool.get());
    for (;;) {
        epoll_event ev{};
        if (::epoll_wait(pool->ready_.get(), &ev, 1, -1) <= 0) continue;
        if (ev.data.ptr == &pool->stopFd_) {
            pool->active_.fetch_sub(1);
            break;
        }
        if (ev.data.ptr == &pool->wokenFd_) {
            if (ConnectionOwner* c = pool->TakeWoken()) ConnectionOwner::Serve(c);
        } else {
            ConnectionOwner::Serve(static_cast<ConnectionOwner*>(ev.data.ptr));
        }
        int now = pool->active_.load();
        bool surplus = false;
        while (now > pool->threads_) {
            if (pool->active_.compare_exchange_weak(now, now - 1)) {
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
        const std::lock_guard lock(pool->liveMutex_);
        --pool->live_;
    }
    pool->liveChanged_.notify_all();
    return nullptr;
}

void WorkerPool::startWorker() {
    {
        const std::lock_guard lock(liveMutex_);
        ++live_;
    }
    active_.fetch_add(1);
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    auto* arg = new std::shared_ptr<WorkerPool>(shared_from_this());
    const int err = ::pthread_create(&thread, &attr, workerThread, arg);
    ::pthread_attr_destroy(&attr);
    if (err == 0) return;
    delete arg;
    active_.fetch_sub(1);
    {
        const std::lock_guard lock(liveMutex_);
        --live_;
    }
    liveChanged_.notify_all();
    // The threads serving now take up waiting connections as they finish. Told once a second
    // at most, however often it happens.
    std::size_t told = 0;
    {
        const std::lock_guard lock(toldMutex_);
        ++untold_;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastTold_ < std::chrono::seconds(1)) return;
        lastTold_ = now;
        told = std::exchange(untold_, 0);
    }
    context.log("http: cannot start a thread: " + ErrnoText(err) + " (" + std::to_string(told) +
                " times)\n");
}

void WorkerPool::Enter() {
    if (active_.fetch_sub(1) - 1 < threads_ && !context.stopping.load()) startWorker();
}

void WorkerPool::Leave() {
    active_.fetch_add(1);
}

void WorkerPool::Woken(ConnectionOwner* c) {
    const std::lock_guard lock(wokenMutex_);
    woken_.push_back(c);
    if (woken_.size() == 1) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wokenFd_.get(), &one, sizeof one);
    }
}

ConnectionOwner* WorkerPool::TakeWoken() {
    const std::lock_guard lock(wokenMutex_);
    if (woken_.empty()) return nullptr;
    ConnectionOwner* c = woken_.front();
    woken_.pop_front();
    if (woken_.empty()) {
        std::uint64_t count;
        [[maybe_unused]] const auto n = ::read(wokenFd_.get(), &count, sizeof count);
    }
    return c;
}

}  // namespace platform
