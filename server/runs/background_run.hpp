#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "runs/keeper.hpp"
#include "runs/kept_run.hpp"
#include "runs/live_run.hpp"
#include "runs/runner_state.hpp"

namespace runs {

// A run is busy from its start until its swap, not only once it has printed, so that a silent
// run or a burst of starts never gives two overlapping runs. The caller holds the output lock.
bool BusyLocked(const AsyncOutputState& state);

// Claims the output lists for one run, in one step with the busy test; false when busy.
bool ClaimRun(AsyncOutputState& state);

// Ends a run's claim on the output lists however the run ends: the swap makes the next run
// possible, so it must never be skipped.
class RunSlot {
  public:
    explicit RunSlot(AsyncOutputState& state) : state_(state) {}
    ~RunSlot();
    RunSlot(const RunSlot&) = delete;
    RunSlot& operator=(const RunSlot&) = delete;

  private:
    AsyncOutputState& state_;
};

// Runs work for a claimed run on its own thread, which gives the claim back at the swap.
template <class F>
void RunClaimed(AsyncOutputState& state, F work) {
    try {
        RunDetached(state, "AsyncExecShell", [&state, work = std::move(work)] {
            const RunSlot slot(state);
            work();
        });
    } catch (...) {
        std::lock_guard lock(state.mu);
        --state.running;
        throw;
    }
}

// A background run on its thread, from its first log line to its end, kept by keeper.
void AsyncExecRun(AsyncOutputState& state, const std::string& cmd,
                  const std::shared_ptr<LiveRun>& run, const StartedKeeper& keeper);

// The end of a background run, however it was followed: the log, the pause that lets a poller
// see its last lines, and its record.
void EndAsyncRun(AsyncOutputState& state, LiveRun& run, const std::string& operation,
                 const Followed& followed);

}  // namespace runs
