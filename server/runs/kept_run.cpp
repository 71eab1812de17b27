/*
 * Starts keepers for recorded runs and follows the output files they write, giving each piece of
 * output both to a line sink and to the run's counts. StartKeeperFor picks a supplied starter or a
 * keeper of this process; KeptRun starts and follows in one call, while FollowRun joins a run
 * whose keeper its caller already knows.
 */
#include "runs/kept_run.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "runs/output_lists.hpp"
#include "runs/record.hpp"
#include "runs/stopper.hpp"

namespace runs {
namespace {

using Level = Log::Level;

}  // namespace

StartedKeeper StartKeeperFor(const AsyncOutputState& state, LiveRun& run, const std::string& cmd,
                             const std::vector<std::string>& words) {
    StartedKeeper k;
    const RunRecord record = run.Record();
    StopRules rules{.grace = state.options.killGrace};
    if (record.timeLimitMs) rules.limit = std::chrono::milliseconds(*record.timeLimitMs);
    if (state.options.startKeeper) {
        k.own = false;
        k.pid = state.options.startKeeper(record.id, words, rules);
    } else {
        k.pid = StartKeeper(state.options.keeperExe, run.OutputPath(),
                            state.journal.ExitPath(record.id), cmd, rules);
    }
    // A failed start records no pid; the caller finds the reason in k.pid.
    if (k.pid) state.journal.SetKeeper(run, *k.pid);
    return k;
}

platform::ExitStatus KeptRun(const AsyncOutputState& state, LiveRun& run, const std::string& cmd,
                             const std::vector<std::string>& words,
                             platform::LineSplitter& splitter, Followed& followed) {
    const StartedKeeper keeper = StartKeeperFor(state, run, cmd, words);
    if (!keeper.pid) return platform::StartFailed(keeper.pid.error().text);
    // With 0 as the keeper's pid, the follower watches the lock on the output and reaps no child.
    followed = FollowKeptRun(
        run.OutputPath(), state.journal.ExitPath(run.Record().id), 0,
        [&](std::string_view chunk) {
            splitter.Write(chunk);
            run.CountOutput(chunk);
        },
        [&run] { run.Changed(); });
    // A lost run has no status, so its reason is passed on as a failed start; followed still tells
    // the two apart.
    return followed.status.value_or(platform::StartFailed(followed.lostReason));
}

Followed FollowRun(AsyncOutputState& state, LiveRun& run, const std::string& exitPath,
                   pid_t ownKeeper) {
    LineHandover output(state);
    bool troubled = false;  // logged once a streak, not once a try
    Followed followed = FollowKeptRun(
        run.OutputPath(), exitPath, ownKeeper,
        [&output, &run, &troubled](std::string_view chunk) {
            // Output that arrives ends the streak, so the next failure is logged again.
            troubled = false;
            output.Write(chunk);
            run.CountOutput(chunk);
        },
        [&run] { run.Changed(); },
        [&troubled, &run, &state](const platform::Failure& error) {
            // exchange returns the old value: the first failure of a streak goes on to the log,
            // the later ones stop here.
            if (std::exchange(troubled, true)) return;
            state.log.Write("RunRecords",
                            "Cannot read the files of the run " + run.Record().id +
                                " now, trying again: " + error.text,
                            Level::Error);
        });
    output.Finish();
    return followed;
}

}  // namespace runs
