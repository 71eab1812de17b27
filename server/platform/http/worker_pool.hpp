#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/http/connection.hpp"
#include "platform/http/server_options.hpp"
#include "platform/http/tls_context.hpp"
#include "platform/sys/blocking.hpp"
#include "platform/sys/fd.hpp"

namespace platform {

class ConnectionOwner;

// The threads that do HTTP work, about one a core, and the readiness set their connections wait
// in: a thread takes up a connection that has become ready and serves it until it waits again.
// A thread about to wait for something else (BlockingScope) is replaced meanwhile. Connections
// woken for a streamed reply come through a list of their own. The pool outlives the server
// for as long as a thread or a connection holds it.
class WorkerPool : public BlockingHooks, public std::enable_shared_from_this<WorkerPool> {
  public:
    WorkerPool(Handler handler, const ServerOptions& options);

    // Starts the threads; once.
    void Start();
    // Tells the threads to end; whether all have ended by deadline.
    bool Stop(std::chrono::steady_clock::time_point deadline);

    // A thread about to wait for a script lets another take up HTTP work meanwhile.
    void Enter() override;
    void Leave() override;

    // Hands a woken connection to the threads.
    void Woken(ConnectionOwner* c);
    // The next woken connection, or null.
    ConnectionOwner* TakeWoken();

    // Puts a connection in the readiness set until its socket is ready for events (armed for
    // one wake-up); false when it cannot be.
    bool Arm(int socket, std::uint32_t events, bool added, ConnectionOwner* c);

    ConnectionContext context;
    std::shared_ptr<TlsContext> tls;

  private:
    void startWorker();
    static void* workerThread(void* arg);

    // The connections waiting for their client, each armed for one wake-up.
    UniqueFd ready_;
    // Readable while connections woken for a streamed reply wait in woken_.
    UniqueFd wokenFd_;
    std::mutex wokenMutex_;
    std::deque<ConnectionOwner*> woken_;
    // Readable once the threads are to end.
    UniqueFd stopFd_;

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
