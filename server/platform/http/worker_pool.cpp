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

// A slot's state: its generation in the high half, and in the low one whether a thread serves
// its connection, whether something came for it meanwhile, and what the events said of its peer.
constexpr std::uint64_t kServing = 1;
constexpr std::uint64_t kPending = 2;
constexpr std::uint64_t kPeerEnded = 4;
constexpr std::uint64_t kPeerGone = 8;

// The peer's part of an event, in the state's bits. A hangup alone is both sides ended, which
// may leave bytes to read: a connection lingering after an error reply reads them, so that its
// close does not turn into a reset that loses the reply. Only an error is a peer gone.
constexpr std::uint64_t peerBits(std::uint32_t events) {
    return ((events & (EPOLLRDHUP | EPOLLHUP)) ? kPeerEnded : 0) |
           ((events & EPOLLERR) ? kPeerGone : 0);
}

constexpr std::uint32_t generationOf(std::uint64_t value) {
    return static_cast<std::uint32_t>(value >> 32);
}
constexpr std::uint32_t indexOf(ConnectionToken token) {
    return static_cast<std::uint32_t>(token);
}

// Events a thread takes from the readiness set at once: one call for several connections, few
// enough that the others' threads find theirs.
constexpr int kEventsPerWait = 8;

// The events the calling thread took and has not served yet, which it hands to the others
// before it waits for a script.
struct TakenEvents {
    epoll_event events[kEventsPerWait];
    int count = 0;
    int next = 0;
};
thread_local TakenEvents* threadTaken = nullptr;

// What the two event descriptors are known by in the readiness set: an index no slot has.
constexpr std::uint64_t kHandedOverMark = 0xFFFFFFFE;
constexpr std::uint64_t kStopMark = 0xFFFFFFFF;

}  // namespace

struct WorkerPool::Slot {
    // Made unpublished, in its first generation.
    std::atomic<std::uint64_t> state = (std::uint64_t{1} << 32) | kServing;
    // Set before the slot is published, read by the thread that takes it.
    ConnectionOwner* owner = nullptr;
};

WorkerPool::WorkerPool(Handler handler, const ServerOptions& options)
    : context(std::move(handler), options),
      ready_(::epoll_create1(EPOLL_CLOEXEC)),
      handedOverFd_(makeEventFd()),
      stopFd_(makeEventFd()),
      blocks_(std::make_unique<std::atomic<Slot*>[]>(kSlotBlocks)),
      threads_(options.http_threads > 0 ? options.http_threads : httpThreads()) {
    if (!ready_) throw std::system_error(errno, std::system_category(), "epoll_create1");
    // Both stay readable until handled, so that every waiting thread may see them.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kHandedOverMark;
    ::epoll_ctl(ready_.get(), EPOLL_CTL_ADD, handedOverFd_.get(), &ev);
    ev.data.u64 = kStopMark;
    ::epoll_ctl(ready_.get(), EPOLL_CTL_ADD, stopFd_.get(), &ev);
}

WorkerPool::~WorkerPool() {
    for (std::size_t i = 0; i < kSlotBlocks; ++i) delete[] blocks_[i].load();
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

WorkerPool::Slot* WorkerPool::slot(ConnectionToken token) const {
    const std::uint32_t index = indexOf(token);
    if (index >= kSlotsPerBlock * kSlotBlocks) return nullptr;
    Slot* block = blocks_[index / kSlotsPerBlock].load(std::memory_order_acquire);
    return block ? &block[index % kSlotsPerBlock] : nullptr;
}

std::optional<ConnectionToken> WorkerPool::Reserve() {
    std::uint32_t index;
    {
        const std::lock_guard lock(slotsMutex_);
        if (!freeSlots_.empty()) {
            index = freeSlots_.back();
            freeSlots_.pop_back();
        } else {
            if (slotsMade_ == kSlotsPerBlock * kSlotBlocks) return std::nullopt;
            index = slotsMade_;
            auto& block = blocks_[index / kSlotsPerBlock];
            if (index % kSlotsPerBlock == 0) block.store(new Slot[kSlotsPerBlock]);
            ++slotsMade_;
        }
    }
    // A free slot is held, and stays so until it is published.
    const std::uint64_t state = slot(index)->state.load(std::memory_order_acquire);
    return (std::uint64_t{generationOf(state)} << 32) | index;
}

bool WorkerPool::Watch(int socket, ConnectionToken token) {
    epoll_event ev{};
    // Bytes, room to write and the peer's end all wake it; it waits again only once it has
    // found nothing more to read or no room to write, so no edge is ever missed. The peer's end
    // is kept in its slot, since it may come with bytes and never again.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = token;
    return ::epoll_ctl(ready_.get(), EPOLL_CTL_ADD, socket, &ev) == 0;
}

void WorkerPool::Publish(ConnectionToken token, ConnectionOwner* c) {
    slot(token)->owner = c;
    // Whatever came before it was published is served by a thread of the pool.
    if (!Release(token)) Yield(token);
}

bool WorkerPool::claim(ConnectionToken token, std::uint32_t events) {
    Slot* s = slot(token);
    if (!s) return false;
    const std::uint64_t peer = peerBits(events);
    std::uint64_t state = s->state.load(std::memory_order_acquire);
    for (;;) {
        if (generationOf(state) != generationOf(token)) return false;
        if (state & kServing) {
            // The thread that serves it looks again, and finds what the peer did.
            const std::uint64_t noted = state | kPending | peer;
            if (noted == state ||
                s->state.compare_exchange_weak(state, noted, std::memory_order_acq_rel)) {
                return false;
            }
        } else if (s->state.compare_exchange_weak(state, state | kServing | peer,
                                                  std::memory_order_acq_rel)) {
            return true;
        }
    }
}

WorkerPool::Peer WorkerPool::PeerOf(ConnectionToken token) const {
    const std::uint64_t state = slot(token)->state.load(std::memory_order_acquire);
    if (state & kPeerGone) return Peer::kGone;
    return (state & kPeerEnded) ? Peer::kEnded : Peer::kThere;
}

bool WorkerPool::Release(ConnectionToken token) {
    Slot* s = slot(token);
    std::uint64_t state = s->state.load(std::memory_order_acquire);
    for (;;) {
        if (state & kPending) {
            if (s->state.compare_exchange_weak(state, state & ~kPending,
                                               std::memory_order_acq_rel)) {
                return false;
            }
        } else if (s->state.compare_exchange_weak(state, state & ~kServing,
                                                  std::memory_order_acq_rel)) {
            return true;
        }
    }
}

void WorkerPool::Free(ConnectionToken token) {
    Slot* s = slot(token);
    // A new generation, held until it is reserved and published again.
    const std::uint64_t next = generationOf(s->state.load(std::memory_order_relaxed)) + 1;
    s->owner = nullptr;
    s->state.store((next << 32) | kServing, std::memory_order_release);
    const std::lock_guard lock(slotsMutex_);
    freeSlots_.push_back(indexOf(token));
}

void WorkerPool::Wake(ConnectionToken token) {
    if (claim(token)) handOver(token);
}

void WorkerPool::Yield(ConnectionToken token) {
    handOver(token);
}

void WorkerPool::serve(ConnectionToken token) {
    ConnectionOwner::Serve(slot(token)->owner);
}

// Waits for a connection to become ready and serves it, over and over, until the server stops
// or, back from a wait for a script, it finds enough others doing its work.
void* WorkerPool::workerThread(void* arg) {
    const std::shared_ptr<WorkerPool> pool(
        std::move(*static_cast<std::shared_ptr<WorkerPool>*>(arg)));
    delete static_cast<std::shared_ptr<WorkerPool>*>(arg);
    SetBlockingHooks(pool.get());
    TakenEvents taken;
    threadTaken = &taken;
    bool stop = false;
    while (!stop) {
        taken.count = ::epoll_wait(pool->ready_.get(), taken.events, kEventsPerWait, -1);
        // Every event taken is served, even past the stop, since its edge will not come again.
        for (taken.next = 0; taken.next < taken.count;) {
            const epoll_event& event = taken.events[taken.next++];
            const std::uint64_t data = event.data.u64;
            if (data == kStopMark) {
                stop = true;
            } else if (data == kHandedOverMark) {
                if (const auto token = pool->takeHandedOver()) pool->serve(*token);
            } else if (pool->claim(data, event.events)) {
                pool->serve(data);
            }
        }
        if (stop) {
            pool->active_.fetch_sub(1);
            break;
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
    threadTaken = nullptr;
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
    // Connections whose events this thread took go to others rather than wait for the script.
    if (TakenEvents* taken = threadTaken) {
        for (; taken->next < taken->count; ++taken->next) {
            const epoll_event& event = taken->events[taken->next];
            const std::uint64_t data = event.data.u64;
            if (data != kStopMark && data != kHandedOverMark && claim(data, event.events)) {
                handOver(data);
            }
        }
    }
    if (active_.fetch_sub(1) - 1 < threads_ && !context.stopping.load()) startWorker();
}

void WorkerPool::Leave() {
    active_.fetch_add(1);
}

void WorkerPool::handOver(ConnectionToken token) {
    const std::lock_guard lock(handedOverMutex_);
    handedOver_.push_back(token);
    if (handedOver_.size() == 1) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(handedOverFd_.get(), &one, sizeof one);
    }
}

std::optional<ConnectionToken> WorkerPool::takeHandedOver() {
    const std::lock_guard lock(handedOverMutex_);
    if (handedOver_.empty()) return std::nullopt;
    const ConnectionToken token = handedOver_.front();
    handedOver_.pop_front();
    if (handedOver_.empty()) {
        std::uint64_t count;
        [[maybe_unused]] const auto n = ::read(handedOverFd_.get(), &count, sizeof count);
    }
    return token;
}

}  // namespace platform
