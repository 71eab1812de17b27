#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace runs {

// The changes of the runs list as numbered events: a new run, a run that ended. It remembers a
// bounded number of recent ones, so that a follower that lost its connection can resume.
class RunFeed {
  public:
    struct Event {
        std::uint64_t id = 0;
        std::string action;
        std::string json;  // the record as it was then
    };

    // Remembers an event; its id is one more than the last. Followers learn of it from Notify,
    // which is kept apart so that a caller can append under its own lock and wake outside it.
    void Append(std::string action, std::string json);
    // Wakes every follower.
    void Notify();
    // Calls wake each time Notify is called, for as long as the handle returned is held.
    std::shared_ptr<void> OnChange(std::function<void()> wake);

    // The id of the last event, 0 before the first.
    std::uint64_t Last() const;
    // The events after the one numbered after, oldest first, until their records pass
    // maxBytes (one at least); false when some events after it are no longer remembered or
    // after was never given.
    bool Since(std::uint64_t after, std::size_t maxBytes, std::vector<Event>& out) const;

  private:
    mutable std::mutex mu_;
    std::deque<Event> events_;
    std::size_t bytes_ = 0;
    std::uint64_t last_ = 0;
    std::vector<std::weak_ptr<std::function<void()>>> watchers_;
};

// What the feed remembers at most: this many events, and records of this many bytes together.
inline constexpr std::size_t kFeedEvents = 256;
inline constexpr std::size_t kFeedBytes = std::size_t{1} << 20;

}  // namespace runs
