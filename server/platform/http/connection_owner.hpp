#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/connection.hpp"
#include "platform/http/connection_table.hpp"
#include "platform/http/stream.hpp"
#include "platform/sys/fd.hpp"

namespace platform {

class WorkerPool;

// One accepted connection, from its accept to its close: it owns the socket, the stream, the
// Connection and the table's entry. Whichever thread serves it owns it, and between times the
// readiness set or its wake holds it.
class ConnectionOwner {
  public:
    // Takes up an accepted socket: its options set, it waits for its first bytes in the
    // readiness set.
    static void Start(const std::shared_ptr<WorkerPool>& pool, UniqueFd fd,
                      const sockaddr_storage& peer);

    ~ConnectionOwner();
    ConnectionOwner(const ConnectionOwner&) = delete;
    ConnectionOwner& operator=(const ConnectionOwner&) = delete;

    // Serves a connection that has become ready, until it waits again or is over; the
    // connection is gone unless it waits.
    static void Serve(ConnectionOwner* c);

  private:
    // Whether a connection waits for a wake, and a wake that came while it was being served.
    struct WakeState {
        std::mutex mutex;
        ConnectionOwner* connection = nullptr;  // null once it is gone
        bool parked = false;
        bool pending = false;
    };

    ConnectionOwner(std::shared_ptr<WorkerPool> pool, UniqueFd fd, std::string remote);

    bool park(std::uint32_t events);
    bool parkForWake();

    std::shared_ptr<WorkerPool> pool_;
    int socket_;
    std::string remoteAddr_;
    std::shared_ptr<WakeState> wake_;
    ConnectionTable::Entry* entry_ = nullptr;
    std::unique_ptr<Stream> stream_;
    std::optional<Connection> connection_;
    bool handshaken_ = false;
    bool added_ = false;  // to the readiness set
    // Threads still in the call that parks the connection. The readiness set hands it over in
    // order, but that thread may not have returned from arming it when another takes it up and
    // ends it; and ThreadSanitizer sees no order in a re-arm. The socket closes once it is 0.
    std::atomic<int> parking_ = 0;
};

}  // namespace platform
