/*
 * Keeps a bounded window of consecutively numbered events for followers that poll after being
 * woken. Append adds and evicts, Notify calls the wakers, and Since copies out what a follower
 * lacks; one mutex guards the events and the watchers.
 */
#include "runs/run_feed.hpp"

#include <utility>

namespace runs {

void RunFeed::Append(std::string action, std::string json) {
    const std::lock_guard lock(mu_);
    bytes_ += json.size();
    events_.push_back({++last_, std::move(action), std::move(json)});
    // The newest event stays even when its record alone exceeds kFeedBytes.
    while (events_.size() > kFeedEvents || (events_.size() > 1 && bytes_ > kFeedBytes)) {
        bytes_ -= events_.front().json.size();
        events_.pop_front();
    }
}

void RunFeed::Notify() {
    std::vector<std::shared_ptr<std::function<void()>>> wake;
    {
        const std::lock_guard lock(mu_);
        for (const auto& weak : watchers_) {
            if (auto watcher = weak.lock()) wake.push_back(std::move(watcher));
        }
        std::erase_if(watchers_, [](const auto& weak) { return weak.expired(); });
    }
    // Called with mu_ released, so a waker may itself call Since or Last without deadlock.
    for (const auto& w : wake) (*w)();
}

std::shared_ptr<void> RunFeed::OnChange(std::function<void()> wake) {
    auto watcher = std::make_shared<std::function<void()>>(std::move(wake));
    const std::lock_guard lock(mu_);
    std::erase_if(watchers_, [](const auto& weak) { return weak.expired(); });
    watchers_.push_back(watcher);
    return watcher;
}

std::uint64_t RunFeed::Last() const {
    const std::lock_guard lock(mu_);
    return last_;
}

bool RunFeed::Since(std::uint64_t after, std::size_t maxBytes, std::vector<Event>& out) const {
    const std::lock_guard lock(mu_);
    if (after > last_) return false;
    const std::uint64_t oldest = events_.empty() ? last_ + 1 : events_.front().id;
    if (after + 1 < oldest) return false;
    std::size_t bytes = 0;
    // Ids have no gaps, so they give the index: with oldest 5 and after 7, copying starts at 7 + 1
    // - 5 = 3, which is event 8.
    for (auto it = events_.begin() + static_cast<std::ptrdiff_t>(after + 1 - oldest);
         it != events_.end() && (out.empty() || bytes < maxBytes); ++it) {
        bytes += it->json.size();
        out.push_back(*it);
    }
    return true;
}

}  // namespace runs
