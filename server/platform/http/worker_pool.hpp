#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/http/connection.hpp"
#include "platform/http/server_options.hpp"
#include "platform/http/tls_context.hpp"
#include "platform/sys/blocking.hpp"
#include "platform/sys/fd.hpp"

namespace platform {

class ConnectionOwner;

// What a connection is known by in the readiness set and to its wakes: its slot, and the slot's
// generation then, so that an event or a wake that comes after the connection has gone finds
// nothing.
using ConnectionToken = std::uint64_t;

// The threads that do HTTP work, about one a core, and the readiness set their connections wait
// in. A connection is in the set from its accept to its close, edge-triggered for both
// directions, so that waiting again costs no system call; its slot says whether a thread serves
// it, and an event or a wake that comes meanwhile is kept for that thread, which then serves it
// again rather than letting it wait. A thread about to wait for something else (BlockingScope)
// is replaced meanwhile. The pool outlives the server for as long as a thread or a connection
// holds it.
class WorkerPool : public BlockingHooks, public std::enable_shared_from_this<WorkerPool> {
  public:
    WorkerPool(Handler handler, const ServerOptions& options);
    ~WorkerPool() override;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts the threads; once.
    void Start();
    // Tells the threads to end; whether all have ended by deadline.
    bool Stop(std::chrono::steady_clock::time_point deadline);

    // A thread about to wait for a script lets another take up HTTP work meanwhile.
    void Enter() override;
    void Leave() override;

    // A slot for a new connection, held by the caller as if it served the connection; none when
    // every slot is taken.
    std::optional<ConnectionToken> Reserve();
    // Enters the connection's socket in the readiness set; false when it cannot be.
    bool Watch(int socket, ConnectionToken token);
    // Lets go of a reserved slot now held by c: from here a thread may serve it.
    void Publish(ConnectionToken token, ConnectionOwner* c);
    // The thread serving a connection lets it wait; false when an event or a wake came while
    // it was served, and the thread is to serve it again.
    bool Release(ConnectionToken token);
    // The thread serving a connection hands it to the next free thread, so that others are
    // served before it goes on.
    void Yield(ConnectionToken token);
    // The connection of a held slot is gone: its events and wakes find nothing from here.
    void Free(ConnectionToken token);
    // Has a connection served, from any thread: its stream may go on.
    void Wake(ConnectionToken token);

    // What the readiness set has seen of a connection's peer, from its accept on. Edge-triggered,
    // an end that arrives together with bytes makes no event of its own: the event that brought
    // the bytes is all that tells of it.
    enum class Peer {
        kThere,
        kEnded,  // it sent its end: what is left to read ends there
        kGone,   // it reset the connection, or the connection failed
    };
    // For the thread that holds the connection's slot.
    Peer PeerOf(ConnectionToken token) const;

    ConnectionContext context;
    std::shared_ptr<TlsContext> tls;

  private:
    struct Slot;

    void startWorker();
    static void* workerThread(void* arg);
    Slot* slot(ConnectionToken token) const;
    // Takes the slot for the calling thread, keeping what events says of the peer; false when
    // another serves it (which will serve it again) or the connection has gone.
    bool claim(ConnectionToken token, std::uint32_t events = 0);
    // Serves a connection whose slot the calling thread holds.
    void serve(ConnectionToken token);
    void handOver(ConnectionToken token);
    std::optional<ConnectionToken> takeHandedOver();

    // Every connection of the server, edge-triggered.
    UniqueFd ready_;
    // Readable while connections handed over wait in handedOver_.
    UniqueFd handedOverFd_;
    std::mutex handedOverMutex_;
    std::deque<ConnectionToken> handedOver_;
    // Readable once the threads are to end.
    UniqueFd stopFd_;

    // Slots come in blocks that stay until the pool goes, so that a late event may look at one.
    static constexpr std::size_t kSlotsPerBlock = 1024;
    static constexpr std::size_t kSlotBlocks = 1024;
    std::unique_ptr<std::atomic<Slot*>[]> blocks_;
    std::mutex slotsMutex_;
    std::vector<std::uint32_t> freeSlots_;
    std::uint32_t slotsMade_ = 0;

    const int threads_;
    std::atomic<bool> started_ = false;
    // Threads doing HTTP work or waiting for it; those waiting for a script are not counted.
    std::atomic<int> active_ = 0;
    // Threads alive, told when one ends.
    std::mutex liveMutex_;
    std::condition_variable liveChanged_;
    int live_ = 0;
    // A thread that cannot be started is told once a second at most.
    std::mutex toldMutex_;
    std::chrono::steady_clock::time_point lastTold_;
    std::size_t untold_ = 0;
};

}  // namespace platform
