/*
 * Carries a background run from its claim on the shared output lists to its final record. ClaimRun
 * marks the state busy, AsyncExecRun follows the process, EndAsyncRun logs and records the end,
 * and RunSlot's destructor swaps the lists and gives up the claim.
 */
#include "runs/background_run.hpp"

#include <thread>

#include "platform/sys/process.hpp"
#include "runs/output_lists.hpp"

namespace runs {
namespace {

using Level = Log::Level;

}  // namespace

bool BusyLocked(const AsyncOutputState& state) {
    return state.running > 0 || !state.asyncStoreList.empty();
}

bool ClaimRun(AsyncOutputState& state) {
    {
        std::lock_guard lock(state.mu);
        if (BusyLocked(state)) return false;
        ++state.running;
    }
    // Notified after the lock is released, so that a woken waiter does not block on it at once.
    state.runStarted.notify_one();
    return true;
}

RunSlot::~RunSlot() {
    // The swap and the count change under one lock, so BusyLocked cannot see one without the
    // other.
    std::lock_guard lock(state_.mu);
    state_.asyncLastStoreList = std::exchange(state_.asyncStoreList, {});
    --state_.running;
    // A burst of output must not keep its buffer for the life of the process.
    if (state_.asyncExecShellBuf.empty()) std::string().swap(state_.asyncExecShellBuf);
}

void AsyncExecRun(AsyncOutputState& state, const std::string& cmd,
                  const std::shared_ptr<LiveRun>& run, const StartedKeeper& keeper) {
    const std::string operation = "bash -c " + cmd;
    state.log.Write("AsyncExecShell-Begin", operation, Level::Info);

    Followed followed;
    if (!keeper.pid) {
        followed.status = platform::StartFailed(keeper.pid.error().text);
    } else {
        followed = FollowRun(state, *run, state.journal.ExitPath(run->Record().id),
                             keeper.own ? *keeper.pid : 0);
    }
    EndAsyncRun(state, *run, operation, followed);
}

void EndAsyncRun(AsyncOutputState& state, LiveRun& run, const std::string& operation,
                 const Followed& followed) {
    // A run without a status was lost; it is logged like a failed start, but recorded through Lose
    // below.
    const platform::ExitStatus status =
        followed.status.value_or(platform::StartFailed(followed.lostReason));
    if (!status.Success()) {
        std::string unread;
        {
            std::lock_guard lock(state.mu);
            // Copied rather than moved out, so the buffer keeps its text for whoever collects it,
            // and the log is written without the lock.
            unread = state.asyncExecShellBuf;
        }
        state.log.Write("AsyncExecShell",
                        operation + " | " + state.log.Cut(unread) + " | " + status.ErrorText(),
                        Level::Error);
    }

    // No lock is held during the pause, or the poller could not get at the lines.
    std::this_thread::sleep_for(state.options.endDelay);

    // Whatever the poller has not taken yet still belongs in the list that is swapped out.
    Lines late;
    {
        std::lock_guard lock(state.mu);
        late = CollectAsyncLines(state);
    }
    LogOutput(state.log, late);
    state.log.Write("AsyncExecShell-End", operation, Level::Info);
    if (followed.status) {
        state.journal.End(run, status, followed.outputCut, followed.stopped);
    } else {
        state.journal.Lose(run, followed.lostReason);
    }
}

}  // namespace runs
