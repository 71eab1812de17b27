#pragma once

#include <string>

#include "platform/http/body_budget.hpp"
#include "platform/http/connection_table.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/request_reader.hpp"
#include "platform/http/server_options.hpp"
#include "platform/http/stream.hpp"

namespace platform {

// What every connection of a server shares.
struct ConnectionContext {
    ConnectionContext(Handler h, const ServerOptions& options);

    Handler handler;
    ErrorLog log;  // never empty
    BodyBudget bodies;
    ConnectionTable table;
};

// Serves the requests that arrive on one connection, one after the other, with the context's
// handler: reads each (refusing with a reply what is malformed), runs the handler and writes its
// reply. It can stop whenever the next bytes have not arrived and go on later where it stopped,
// so that a connection waiting for its client needs no thread.
class Connection : private RequestReader::Watcher {
  public:
    // entry is the connection's place in the context's table, or null for one outside it.
    Connection(Stream& stream, ConnectionContext& context, std::string remote_addr,
               ConnectionTable::Entry* entry);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    enum class State {
        kWaiting,  // for bytes that have not arrived
        kOver,     // the peer is gone, a reply ended the connection, or the handler threw
    };

    // Serves what has arrived. Once it is over, the writing side is ended where it should be.
    State Serve();

  private:
    void Began() override;
    void HeadHolds(std::size_t bytes) override;
    void BodyBegan() override;
    void Arrived() override;
    bool Grow(BodyBudget::Room& room, std::uint64_t bytes) override;

    Stream& stream_;
    ConnectionContext& context_;
    std::string remote_addr_;
    ConnectionTable::Entry* entry_;
    RequestReader reader_;
    BodyBudget::Clock::time_point began_;  // of the request in progress
};

// Serves a connection to its end on this thread, waiting for its bytes in between.
void ServeConnection(Stream& stream, ConnectionContext& context, const std::string& remote_addr);

}  // namespace platform
