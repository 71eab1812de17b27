#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "platform/http/server_options.hpp"

namespace platform {

// Every open connection of a server, with what it is doing, so that when connections or the
// memory of unfinished requests run short the ones that cost without doing anything yield:
// idle ones first, oldest first, then those stalled longest in the middle of a request. A
// connection whose request is being answered never yields.
//
// A connection that must yield has its socket shut down; the thread that next serves it (at once,
// since a shut socket reads as ended) closes it, so that no connection is ever freed under the
// thread that serves it.
class ConnectionTable {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Phase {
        kIdle,   // no request begun
        kHead,   // a request's head arriving
        kBody,   // a request's body arriving
        kBusy,   // a request being answered
        kWrite,  // a reply waiting for its client to take more, or for more to send
    };

    // What the serving thread tells as it goes, read by others when they choose who yields.
    struct Entry {
        int fd = -1;
        std::atomic<Phase> phase = Phase::kIdle;
        std::atomic<bool> parked = false;  // waiting for bytes without a thread
        // The last bytes that arrived, or the last change of phase, in Clock ticks.
        std::atomic<Clock::rep> since = 0;
        std::atomic<std::size_t> head_bytes = 0;
        std::atomic<std::uint64_t> body_room = 0;  // of the body budget
        std::atomic<bool> shut = false;
        // A request has been answered on it: idle now means between requests.
        std::atomic<bool> served = false;
        // Has a connection that waits for neither its socket nor a thread served again, once
        // it is shut.
        std::function<void()> nudge;
        std::list<Entry>::iterator self;
    };

    ConnectionTable(std::size_t max_connections, std::size_t max_head_bytes, ErrorLog log);

    // Enters a connection just accepted; when that makes more than the ceiling, others yield.
    Entry* Add(int fd, std::function<void()> nudge = {});
    // Takes out a connection whose socket is about to close.
    void Remove(Entry* e);

    // The connection's request moves on to phase (bytes arrived with it).
    void SetPhase(Entry* e, Phase phase);
    // Bytes of the current phase arrived.
    void Progress(Entry* e);
    void SetParked(Entry* e, bool parked);
    // The head in progress now holds bytes of memory; when all heads together hold more than
    // their budget, the longest-stalled other heads yield.
    void SetHeadBytes(Entry* e, std::size_t bytes);
    void SetBodyRoom(Entry* e, std::uint64_t bytes);
    // Shuts the connections, other than e, that hold room for a body and whose body has not
    // moved for kBodyStall at least; whether there was one.
    bool ShutStalledBodies(const Entry* e);

    // How long a body may stand still before it yields its room to others that wait.
    static constexpr std::chrono::milliseconds kBodyStall{1000};

    // Shuts every connection whose request is not being answered; for a server that stops.
    // With spare_arriving, those a request may be on its way to are left: none answered on it
    // yet (a client that has just connected, or is in its handshake), part of one in, or bytes
    // of the next already there.
    void ShutAllWaiting(bool spare_arriving = false);
    // Waits until no connection is left or the deadline passes; whether none is left.
    bool WaitEmpty(Clock::time_point deadline);

    // The ceiling on open connections that leaves room, within the descriptor limit, for the
    // files, pipes and scripts that requests use.
    static std::size_t DefaultMaxConnections();

    // What a monitor reads of the table, without its lock: each figure on its own is exact at
    // some moment, not all of them at the same one.
    struct Counts {
        std::size_t open = 0;         // in the table
        std::size_t waiting = 0;      // open, and not being answered: waiting for their client
        std::uint64_t reclaimed = 0;  // shut to make room, since the table was made
    };
    Counts Count() const;

    // Whether every connection waits for its client without a thread or is being answered: none
    // is in the hands of a thread that has yet to stamp what it did. What a test waits for
    // before it takes the order in which clients arrived for the order of their ages.
    bool Quiet() const;

  private:
    // Shuts up to count connections that cost without doing anything; how many it shut.
    std::size_t reclaim(std::size_t count, const Entry* spare);
    void shut(Entry& e);
    void noteReclaimed(std::size_t count);

    const std::size_t max_connections_;
    const std::size_t max_head_bytes_;
    const ErrorLog log_;

    mutable std::mutex mutex_;  // for the list, the count and shutting
    std::list<Entry> entries_;
    std::condition_variable emptied_;
    std::size_t open_ = 0;  // not shut yet
    std::atomic<std::size_t> head_bytes_ = 0;
    // For Count: kept apart from open_ so that reading them takes no lock.
    std::atomic<std::size_t> entries_count_ = 0;
    std::atomic<std::size_t> busy_count_ = 0;
    std::atomic<std::uint64_t> reclaimed_total_ = 0;
    // Reclaiming is told once a second at most, with how many yielded since it was last told.
    Clock::time_point last_told_;
    std::size_t untold_ = 0;
};

}  // namespace platform
