#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/http/handler.hpp"

namespace platform {

// Keeps the request bodies that all connections hold in memory within a limit.
class BodyBudget {
  public:
    explicit BodyBudget(std::uint64_t limit = kMaxBufferedBodyBytes) : limit_(limit) {}

    // The room one body holds, given back when it goes.
    class Room {
      public:
        Room() = default;
        Room(BodyBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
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

        explicit operator bool() const { return budget_ != nullptr; }
        void Free() {
            if (budget_) std::exchange(budget_, nullptr)->give(bytes_);
        }

      private:
        BodyBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // Waits until bytes more fit. A connection holds at most one room and waits holding none, so
    // whoever holds room can finish.
    Room Take(std::uint64_t bytes) {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return used_ + bytes <= limit_; });
        used_ += bytes;
        return Room(this, bytes);
    }

  private:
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
};

}  // namespace platform
