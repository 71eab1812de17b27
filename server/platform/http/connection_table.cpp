#include "platform/http/connection_table.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

namespace platform {

namespace {

// Reclaiming closes this share of the ceiling at a time, so that a flood of new clients does not
// make every accept look through all the connections.
constexpr std::size_t kReclaimShare = 64;

}  // namespace

ConnectionTable::ConnectionTable(std::size_t max_connections, std::size_t max_head_bytes,
                                 ErrorLog log)
    : max_connections_(max_connections ? max_connections : DefaultMaxConnections()),
      max_head_bytes_(max_head_bytes),
      log_(std::move(log)) {}

std::size_t ConnectionTable::DefaultMaxConnections() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 20;
    const auto nofile = static_cast<std::size_t>(lim.rlim_cur);
    // A request may open a file, a script's pipes and its output; a few dozen are the process's.
    const std::size_t reserve = std::max<std::size_t>(64, nofile / 8);
    return nofile > 2 * reserve ? nofile - reserve : nofile / 2;
}

namespace {

// Every request moves its connection through several phases, each stamped: the clock a tick of
// the scheduler's coarse, at a fraction of the cost, is fine enough to tell which waited longest.
ConnectionTable::Clock::rep ticksNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::duration_cast<ConnectionTable::Clock::duration>(
               std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))
        .count();
}

}  // namespace

ConnectionTable::Entry* ConnectionTable::Add(int fd, std::function<void()> nudge) {
    std::size_t shut_now = 0;
    Entry* e;
    {
        const std::lock_guard lock(mutex_);
        e = &entries_.emplace_back();
        e->self = std::prev(entries_.end());
        e->fd = fd;
        e->nudge = std::move(nudge);
        e->since = ticksNow();
        ++open_;
        entries_count_.fetch_add(1, std::memory_order_relaxed);
        if (open_ > max_connections_) {
            shut_now = reclaim(std::max<std::size_t>(1, max_connections_ / kReclaimShare), e);
        }
    }
    if (shut_now) noteReclaimed(shut_now);
    return e;
}

void ConnectionTable::Remove(Entry* e) {
    const std::lock_guard lock(mutex_);
    if (!e->shut) --open_;
    head_bytes_ -= e->head_bytes;
    entries_count_.fetch_sub(1, std::memory_order_relaxed);
    if (e->phase == Phase::kBusy) busy_count_.fetch_sub(1, std::memory_order_relaxed);
    entries_.erase(e->self);
    if (entries_.empty()) emptied_.notify_all();
}

namespace {

bool requestArriving(const ConnectionTable::Entry& e) {
    using Phase = ConnectionTable::Phase;
    const Phase phase = e.phase.load();
    if (phase == Phase::kHead || phase == Phase::kBody) return true;
    if (phase != Phase::kIdle) return false;
    if (!e.served.load()) return true;
    char byte;
    return ::recv(e.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

void ConnectionTable::ShutAllWaiting(bool spare_arriving) {
    const std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
        if (e.phase == Phase::kBusy || e.shut) continue;
        if (spare_arriving && requestArriving(e)) continue;
        shut(e);
    }
}

bool ConnectionTable::WaitEmpty(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return emptied_.wait_until(lock, deadline, [this] { return entries_.empty(); });
}

void ConnectionTable::SetPhase(Entry* e, Phase phase) {
    // Ordered with the reading of shut that follows a move to kBusy: either the one that
    // reclaims sees the connection busy, or its thread sees it shut.
    const Phase was = e->phase.exchange(phase);
    if (phase == Phase::kIdle && was != Phase::kIdle) e->served.store(true);
    if (was != phase && phase == Phase::kBusy) busy_count_.fetch_add(1, std::memory_order_relaxed);
    if (was != phase && was == Phase::kBusy) busy_count_.fetch_sub(1, std::memory_order_relaxed);
    e->since.store(ticksNow(), std::memory_order_relaxed);
    // The shared sum is touched only when there is something to take out of it.
    if (phase != Phase::kHead && e->head_bytes.load(std::memory_order_relaxed) != 0) {
        head_bytes_ -= e->head_bytes.exchange(0);
    }
}

void ConnectionTable::Progress(Entry* e) {
    e->since.store(ticksNow(), std::memory_order_relaxed);
}

void ConnectionTable::SetParked(Entry* e, bool parked) {
    // Release: whoever sees it parked sees the stamps made before.
    e->parked.store(parked, std::memory_order_release);
}

void ConnectionTable::SetBodyRoom(Entry* e, std::uint64_t bytes) {
    e->body_room.store(bytes, std::memory_order_relaxed);
    // A body that was kept waiting for room did not stall: its time starts anew.
    e->since.store(ticksNow(), std::memory_order_relaxed);
}

void ConnectionTable::SetHeadBytes(Entry* e, std::size_t bytes) {
    if (e->head_bytes.load(std::memory_order_relaxed) == bytes) return;
    const std::size_t held = head_bytes_ += bytes - e->head_bytes.exchange(bytes);
    if (held <= max_head_bytes_) return;
    std::size_t shut_now = 0;
    {
        const std::lock_guard lock(mutex_);
        // The longest-stalled heads go first, until the others fit. What their threads change
        // meanwhile is read once, so that the order holds still.
        struct Head {
            Clock::rep since;
            std::size_t bytes;
            Entry* entry;
        };
        std::vector<Head> heads;
        for (auto& other : entries_) {
            if (&other != e && other.phase == Phase::kHead && !other.shut) {
                if (const std::size_t held_now = other.head_bytes; held_now > 0) {
                    heads.push_back({other.since, held_now, &other});
                }
            }
        }
        std::sort(heads.begin(), heads.end(),
                  [](const Head& a, const Head& b) { return a.since < b.since; });
        std::size_t left = head_bytes_;
        for (const Head& h : heads) {
            if (left <= max_head_bytes_) break;
            left -= std::min(left, h.bytes);
            shut(*h.entry);
            ++shut_now;
        }
    }
    if (shut_now) noteReclaimed(shut_now);
}

bool ConnectionTable::ShutStalledBodies(const Entry* e) {
    std::size_t shut_now = 0;
    {
        const std::lock_guard lock(mutex_);
        // One that must yield itself makes no room for others.
        if (e->shut) return false;
        const auto stalled_before =
            ticksNow() - std::chrono::duration_cast<Clock::duration>(kBodyStall).count();
        for (auto& other : entries_) {
            // Whether its client stopped sending or it waits for room itself, a body that has
            // not moved for a while holds room that a moving one could use.
            if (&other != e && other.phase == Phase::kBody && other.body_room > 0 && !other.shut &&
                other.since <= stalled_before) {
                shut(other);
                ++shut_now;
            }
        }
    }
    if (shut_now) noteReclaimed(shut_now);
    return shut_now > 0;
}

std::size_t ConnectionTable::reclaim(std::size_t count, const Entry* spare) {
    // Idle ones first, then those waiting for their client in the middle of a request, then
    // those whose thread waits (a handshake, room for a body); the longest waiting first in each.
    // What their threads change meanwhile is read once, so that the order holds still.
    struct Candidate {
        int rank;
        Clock::rep since;
        Entry* entry;
    };
    std::vector<Candidate> candidates;
    for (auto& e : entries_) {
        const Phase phase = e.phase;
        if (&e == spare || phase == Phase::kBusy || e.shut) continue;
        candidates.push_back({phase == Phase::kIdle ? 0 : e.parked ? 1 : 2, e.since, &e});
    }
    count = std::min(count, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
                      candidates.end(), [](const Candidate& a, const Candidate& b) {
                          return a.rank != b.rank ? a.rank < b.rank : a.since < b.since;
                      });
    for (std::size_t i = 0; i < count; ++i) shut(*candidates[i].entry);
    return count;
}

void ConnectionTable::shut(Entry& e) {
    e.shut = true;
    --open_;
    // Wakes whatever waits on the socket: a parked connection turns readable, a read or a
    // handshake ends, a wait for room sees its client gone; one that waits for a wake gets it.
    ::shutdown(e.fd, SHUT_RDWR);
    if (e.nudge) e.nudge();
}

ConnectionTable::Counts ConnectionTable::Count() const {
    Counts c;
    c.open = entries_count_.load(std::memory_order_relaxed);
    // Read after the open count, so that a connection that turned busy and left meanwhile does
    // not make more waiting than open.
    c.waiting = c.open - std::min(c.open, busy_count_.load(std::memory_order_relaxed));
    c.reclaimed = reclaimed_total_.load(std::memory_order_relaxed);
    return c;
}

bool ConnectionTable::Quiet() const {
    const std::lock_guard lock(mutex_);
    return std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) {
        return e.parked.load(std::memory_order_acquire) ||
               e.phase.load(std::memory_order_relaxed) == Phase::kBusy;
    });
}

void ConnectionTable::noteReclaimed(std::size_t count) {
    reclaimed_total_.fetch_add(count, std::memory_order_relaxed);
    std::size_t told = 0;
    {
        const std::lock_guard lock(mutex_);
        untold_ += count;
        const auto now = Clock::now();
        if (now - last_told_ < std::chrono::seconds(1)) return;
        last_told_ = now;
        told = std::exchange(untold_, 0);
    }
    log_("http: connections or unfinished requests at their ceiling (" +
         std::to_string(max_connections_) + " connections, " + std::to_string(max_head_bytes_) +
         " bytes of request heads): closed " + std::to_string(told) +
         " idle or stalled connections\n");
}

}  // namespace platform
