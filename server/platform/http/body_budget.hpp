#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "platform/http/handler.hpp"
#include "platform/http/limits.hpp"
#include "platform/sys/blocking.hpp"

namespace platform {

// Keeps the request bodies that all connections hold in memory within a limit. A body takes room
// as its bytes arrive, so that a client cannot hold more than it has sent.
class BodyBudget {
  public:
    using Clock = std::chrono::steady_clock;

    explicit BodyBudget(std::uint64_t limit = kMaxBufferedBodyBytes) : limit_(limit) {}

    // The room one body holds, given back when it goes.
    class Room {
      public:
        Room() = default;
        Room(Room&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
        Room& operator=(Room&& other) noexcept {
            if (this != &other) {
                Free();
                budget_ = std::exchange(other.budget_, nullptr);
                bytes_ = other.bytes_;
            }
            return *this;
        }
        ~Room() { Free(); }

        std::uint64_t Bytes() const { return budget_ ? bytes_ : 0; }
        void Free() {
            if (budget_) std::exchange(budget_, nullptr)->give(bytes_);
        }

      private:
        friend class BodyBudget;
        BodyBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // What a body waiting for room is told to try between looks, and asked.
    struct Waiting {
        // When its request began: the newest is served first, so that bodies that stopped
        // cannot keep a fresh one waiting behind them, and the one served first is never the
        // one that yields.
        Clock::time_point began;
        // Makes holders that stalled give their room back; whether one did.
        std::function<bool()> reclaim;
        // Whether the body's client has gone, which ends the wait.
        std::function<bool()> gone;
        // Told the room granted before any other waiter can look again, so that a body that was
        // kept waiting does not look stalled to them.
        std::function<void(std::uint64_t)> granted;
    };

    // Grows room to bytes, waiting as long as it takes; false, with room unchanged, when the
    // client went away meanwhile.
    bool Grow(Room& room, std::uint64_t bytes, const Waiting& waiting) {
        std::unique_lock lock(mutex_);
        if (waiters_.empty() && fits(room, bytes)) {
            take(room, bytes);
            if (waiting.granted) waiting.granted(bytes);
            return true;
        }
        const auto me = waiters_.insert(waiting.began);
        // Others' requests go on meanwhile on another thread.
        const BlockingScope blocked;
        for (;;) {
            // The freshest waiter goes first; the others wait behind it.
            const bool first = me == std::prev(waiters_.end());
            if (first && fits(room, bytes)) {
                take(room, bytes);
                if (waiting.granted) waiting.granted(bytes);
                waiters_.erase(me);
                freed_.notify_all();
                return true;
            }
            lock.unlock();
            const bool gone = waiting.gone && waiting.gone();
            // Only the first in line makes others yield: it is the one that room would go to.
            const bool reclaimed = !gone && first && waiting.reclaim && waiting.reclaim();
            lock.lock();
            if (gone) {
                waiters_.erase(me);
                freed_.notify_all();
                return false;
            }
            // Room given back wakes every waiter; the look is repeated now and then anyway, to
            // notice a client that left and holders that stalled since.
            if (!reclaimed) freed_.wait_for(lock, kLookAgain);
        }
    }

  private:
    static constexpr std::chrono::milliseconds kLookAgain{50};

    bool fits(const Room& room, std::uint64_t bytes) const {
        return used_ - room.Bytes() + bytes <= limit_;
    }
    void take(Room& room, std::uint64_t bytes) {
        used_ = used_ - room.Bytes() + bytes;
        room.budget_ = this;
        room.bytes_ = bytes;
    }
    void give(std::uint64_t bytes) {
        {
            const std::lock_guard lock(mutex_);
            used_ -= bytes;
        }
        freed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable freed_;
    const std::uint64_t limit_;
    std::uint64_t used_ = 0;
    std::multiset<Clock::time_point> waiters_;
};

}  // namespace platform
