#include "runs/stopper.hpp"

#include <algorithm>
#include <csignal>
#include <system_error>

namespace runs {

std::string_view StopWord(StopCause cause) {
    switch (cause) {
        case StopCause::Cancelled:
            return "cancelled";
        case StopCause::TimedOut:
            return "timed_out";
        case StopCause::None:
            break;
    }
    return {};
}

StopCause StopFromWord(std::string_view word) {
    if (word == "cancelled") return StopCause::Cancelled;
    if (word == "timed_out") return StopCause::TimedOut;
    return StopCause::None;
}

RunStopper::RunStopper(platform::ProcessGroup& group, StopRules rules)
    : group_(group), rules_(rules) {
    // Without a limit the thread waits for a cancel, which most runs never get.
    if (rules_.limit) thread_ = std::thread([this] { run(); });
}

RunStopper::~RunStopper() {
    Finish();
}

bool RunStopper::Arm() {
    const std::lock_guard lock(mu_);
    if (thread_.joinable() || done_) return true;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void RunStopper::Cancel() {
    {
        const std::lock_guard lock(mu_);
        cancel_ = true;
        if (!thread_.joinable() && !done_) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                if (group_.Signal(SIGKILL)) {
                    cause_ = StopCause::Cancelled;
                    group_.SignalOutputHolders(SIGKILL);
                }
            }
        }
    }
    changed_.notify_all();
}

StopCause RunStopper::Finish() {
    std::thread thread;
    {
        const std::lock_guard lock(mu_);
        done_ = true;
        thread = std::move(thread_);
    }
    changed_.notify_all();
    if (thread.joinable()) thread.join();
    return cause_;
}

namespace {

// Longer waits are as good as none, and would overflow the clock's count.
constexpr auto kLongestWait = std::chrono::hours(24 * 365 * 100);
// After the grace, how often and how many times what still holds the output is looked for and
// killed: a holder may have started another just before it died.
constexpr auto kHolderRound = std::chrono::milliseconds(100);
constexpr int kHolderRounds = 50;

}  // namespace

void RunStopper::run() {
    std::unique_lock lock(mu_);
    const auto asked = [this] { return cancel_ || done_; };
    if (rules_.limit) {
        changed_.wait_for(lock, std::min<std::chrono::milliseconds>(*rules_.limit, kLongestWait),
                          asked);
    } else {
        changed_.wait(lock, asked);
    }
    if (done_) return;
    // A child reaped meanwhile ended by itself: nothing was stopped.
    if (!group_.Signal(SIGTERM)) return;
    cause_ = cancel_ ? StopCause::Cancelled : StopCause::TimedOut;
    if (changed_.wait_for(lock, std::min<std::chrono::milliseconds>(rules_.grace, kLongestWait),
                          [this] { return done_; })) {
        return;
    }
    group_.Signal(SIGKILL);
    for (int round = 0; round < kHolderRounds; ++round) {
        lock.unlock();
        group_.SignalOutputHolders(SIGKILL);
        lock.lock();
        if (changed_.wait_for(lock, kHolderRound, [this] { return done_; })) return;
    }
}

}  // namespace runs
