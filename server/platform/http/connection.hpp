#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "platform/http/body_budget.hpp"
#include "platform/http/connection_table.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/reply_writer.hpp"
#include "platform/http/request_reader.hpp"
#include "platform/http/server_options.hpp"
#include "platform/http/stream.hpp"

namespace platform {

// What every connection of a server shares.
struct ConnectionContext {
    ConnectionContext(Handler h, const ServerOptions& options);

    Handler handler;
    ErrorLog log;        // never empty
    ErrorLog panic_log;  // never empty
    std::chrono::milliseconds held_report_after;
    BodyBudget bodies;
    ConnectionTable table;
    // Set when the server stops: replies end their connections.
    std::atomic<bool> stopping = false;
};

// Serves the requests that arrive on one connection, one after the other, with the context's
// handler: reads each (refusing with a reply what is malformed), runs the handler and sends its
// reply. It stops whenever its client's next bytes have not arrived, its client takes no more of
// a reply, or a streamed reply waits for its wake, and goes on later where it stopped, so that a
// connection waiting for its client needs no thread.
class Connection : private RequestReader::Watcher {
  public:
    // entry is the connection's place in the context's table, or null for one outside it.
    // wake is what a streamed reply that waits is given, to have the connection served again.
    Connection(Stream& stream, ConnectionContext& context, std::string remote_addr,
               ConnectionTable::Entry* entry, StreamBody::Wake wake);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    enum class State {
        kWaitReadable,  // for bytes that have not arrived
        kWaitWritable,  // for the client to take more of a reply
        kWaitWake,      // for a streamed reply's wake
        kYield,         // for others to be served first: what it reads has not all been read
        kOver,          // the peer is gone, a reply ended the connection, or the handler threw
    };

    // Serves what has arrived. Once it is over, the writing side is ended where it should be.
    State Serve();
    // The peer has sent its end: the request it ends is answered, and then the connection is
    // over, as is a reply that waits for its wake, which nobody would read to its end.
    void PeerEnded();

  private:
    void Began() override;
    void HeadHolds(std::size_t bytes) override;
    void BodyBegan() override;
    void Arrived() override;
    bool Grow(BodyBudget::Room& room, std::uint64_t bytes) override;

    // Each serves its mode as far as it goes: the state to wait in, or nullopt to go on with
    // the mode it moved to.
    std::optional<State> read();
    std::optional<State> reply();
    std::optional<State> close();
    std::optional<State> linger();
    void setPhase(ConnectionTable::Phase phase);

    enum class Mode {
        kRead,    // requests
        kReply,   // a reply under way
        kClose,   // what is left to send, then the end
        kLinger,  // after an error reply, what the client still sends is read and dropped
    };

    Stream& stream_;
    ConnectionContext& context_;
    std::string remote_addr_;
    ConnectionTable::Entry* entry_;
    StreamBody::Wake wake_;
    RequestReader reader_;
    BodyBudget::Clock::time_point began_;  // of the request in progress
    Mode mode_ = Mode::kRead;
    std::optional<ReplyInProgress> reply_;
    bool trim_ = false;    // a big request or reply: give memory back once it has gone
    bool linger_ = false;  // the connection closes after an error reply
    bool peer_ended_ = false;
    std::chrono::steady_clock::time_point linger_until_;
};

}  // namespace platform
