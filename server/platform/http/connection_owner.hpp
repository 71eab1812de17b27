#pragma once

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/http/connection.hpp"
#include "platform/http/connection_table.hpp"
#include "platform/http/stream.hpp"
#include "platform/http/worker_pool.hpp"
#include "platform/sys/fd.hpp"

namespace platform {

// One accepted connection, from its accept to its close: it owns the socket, the stream, the
// Connection and the table's entry. The thread that holds its slot in the pool serves it; no
// other touches it.
class ConnectionOwner {
  public:
    // Takes up an accepted socket: its options set, it waits for its first bytes in the
    // readiness set.
    static void Start(const std::shared_ptr<WorkerPool>& pool, UniqueFd fd,
                      const sockaddr_storage& peer);

    ~ConnectionOwner();
    ConnectionOwner(const ConnectionOwner&) = delete;
    ConnectionOwner& operator=(const ConnectionOwner&) = delete;

    // Serves a connection whose slot the calling thread holds, until it waits again or is
    // over; the connection is gone unless it waits.
    static void Serve(ConnectionOwner* c);

  private:
    ConnectionOwner(std::shared_ptr<WorkerPool> pool, ConnectionToken token, UniqueFd fd,
                    std::string remote);

    enum class Step {
        kWait,   // for its socket or a wake
        kYield,  // others first
        kOver,
    };
    Step step();

    std::shared_ptr<WorkerPool> pool_;
    const ConnectionToken token_;
    std::string remoteAddr_;
    ConnectionTable::Entry* entry_ = nullptr;
    std::unique_ptr<Stream> stream_;
    std::optional<Connection> connection_;
    bool handshaken_ = false;
    bool peerEnded_ = false;  // told to the connection
};

}  // namespace platform
