/*
 * Keeps a run's record and a change counter under one mutex and tells followers of changes in two
 * ways: a condition variable for waiting threads and callbacks for registered watchers. Counting
 * output alters the record but wakes nobody until Changed is called.
 */
#include "runs/live_run.hpp"

#include <utility>

namespace runs {

LiveRun::LiveRun(RunRecord record, std::string outputPath)
    : record_(std::move(record)), outputPath_(std::move(outputPath)) {}

RunRecord LiveRun::Record() const {
    std::lock_guard lock(mu_);
    return record_.Record();
}

std::shared_ptr<const std::string> LiveRun::Json() const {
    std::lock_guard lock(mu_);
    return record_.Json();
}

void LiveRun::CountOutput(std::string_view chunk) {
    std::lock_guard lock(mu_);
    record_.Update([chunk](RunRecord& r) {
        r.bytes += chunk.size();
        // Complete lines only while it runs; an unfinished last piece counts at the end.
        r.lines += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    });
}

void LiveRun::CutOutput() {
    std::lock_guard lock(mu_);
    record_.Update([](RunRecord& r) { r.outputCut = true; });
}

void LiveRun::Changed() {
    std::vector<std::shared_ptr<std::function<void()>>> wake;
    {
        std::lock_guard lock(mu_);
        ++changes_;
        // Strong pointers taken under the lock keep each callback alive until it has run, even if
        // its handle is dropped meanwhile. The calls come after the unlock, so a callback may use
        // this run without deadlock.
        for (const auto& weak : watchers_) {
            if (auto watcher = weak.lock()) wake.push_back(std::move(watcher));
        }
        std::erase_if(watchers_, [](const auto& weak) { return weak.expired(); });
    }
    changed_.notify_all();
    for (const auto& w : wake) (*w)();
}

std::shared_ptr<void> LiveRun::OnChange(std::function<void()> wake) {
    auto watcher = std::make_shared<std::function<void()>>(std::move(wake));
    std::lock_guard lock(mu_);
    std::erase_if(watchers_, [](const auto& weak) { return weak.expired(); });
    watchers_.push_back(watcher);
    // The list holds only a weak pointer, so the caller's handle is what keeps the callback
    // registered.
    return watcher;
}

std::uint64_t LiveRun::WaitChange(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // A change made before the wait began already differs from seen, so it returns at once.
    changed_.wait_for(lock, timeout, [&] { return changes_ != seen; });
    return changes_;
}

std::uint64_t LiveRun::ChangeCount() const {
    std::lock_guard lock(mu_);
    return changes_;
}

}  // namespace runs
