#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/sys/process.hpp"

namespace runs {

// Why a run was stopped before it ended by itself.
enum class StopCause { None, Cancelled, TimedOut };

// The word an exit file and a record's state use for a cause ("cancelled", "timed_out"), and
// back; None for a word it does not know.
std::string_view StopWord(StopCause cause);
StopCause StopFromWord(std::string_view word);

// When and how a run is stopped: after its time limit if it has one, or when asked; SIGTERM to
// its process group first, SIGKILL once the grace has passed.
struct StopRules {
    std::optional<std::chrono::milliseconds> limit;
    std::chrono::milliseconds grace = std::chrono::seconds(10);
};

// Ends a running child's process group when it is cancelled or its time is up. Its thread (only
// started with a limit, a cancel or Arm) waits for either, sends SIGTERM, and SIGKILL after the
// grace unless the child was reaped by then, to the group and to every process that still holds
// the child's output (one that left the group for a session of its own).
class RunStopper {
  public:
    RunStopper(platform::ProcessGroup& group, StopRules rules);
    ~RunStopper();
    RunStopper(const RunStopper&) = delete;
    RunStopper& operator=(const RunStopper&) = delete;

    // Starts the thread now, so that a later cancel needs none: false when no thread can start
    // (a full task limit).
    bool Arm();
    // Asks for the run to be stopped; safe from any thread, a second time too. Where no thread can
    // start to wait out the grace, the run is killed at once.
    void Cancel();
    // Once the child has been reaped: stops the thread and tells whether (and why) a signal was
    // sent to the run before its end.
    StopCause Finish();

  private:
    void run();

    platform::ProcessGroup& group_;
    const StopRules rules_;
    std::mutex mu_;
    std::condition_variable changed_;
    bool cancel_ = false;
    bool done_ = false;
    StopCause cause_ = StopCause::None;
    std::thread thread_;
};

}  // namespace runs
