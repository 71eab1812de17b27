/*
 * Runs the control script in three ways: ExecShell blocks and returns the lines, AsyncExecShell
 * hands the run to the background, and StartServerIdExec makes a side run whose output goes only
 * to its file and the error log. Each begins a journal record before the script starts. With
 * startKeeper set, blocking and side runs go through a keeper, otherwise through an OwnRun in this
 * process. Cancel looks in ownRuns before it turns to the keeper, and ResumeRuns takes up
 * unfinished records after a restart.
 */
#include "runs/runner.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sys/process.hpp"
#include "platform/text/json.hpp"
#include "platform/text/line_splitter.hpp"
#include "runs/background_run.hpp"
#include "runs/keeper.hpp"
#include "runs/kept_run.hpp"
#include "runs/output_lists.hpp"
#include "runs/own_run.hpp"
#include "runs/runner_state.hpp"

namespace runs {
namespace {

using Level = Log::Level;
using platform::LineSplitter;

void logEntry(const Log& log, const char* service, std::string message, Level level) {
    log.Write(service, std::move(message), level);
}

// A side run gets the kill grace but no time limit. The others get the limit listed for their
// action, or none when the action is not listed.
StopRules rulesFor(const AsyncOutputState& state, const std::string& kind,
                   const RunOrigin& origin) {
    StopRules rules{.grace = state.options.killGrace};
    if (kind == "side") return rules;
    if (const auto it = state.options.timeLimits.find(origin.action);
        it != state.options.timeLimits.end()) {
        rules.limit = it->second;
    }
    return rules;
}

std::optional<std::int64_t> limitMs(const StopRules& rules) {
    if (!rules.limit) return std::nullopt;
    return rules.limit->count();
}

}  // namespace

Runner::Runner(Journal& journal, const Log& log, RunnerOptions options)
    : state_(std::make_unique<State>(journal, log, std::move(options))) {
    // The poller keeps this reference, so State lives on the heap and is complete before the
    // thread starts.
    State& state = *state_;
    state.poller = std::thread([&state] { AsyncExecOutput(state); });
}

Runner::~Runner() {
    State& state = *state_;
    {
        // The run threads drain first. Then stopping is set under the lock, so that the poller
        // cannot miss it between its check and its wait. Once woken with no run left the poller
        // returns, and it must be joined before State is destroyed.
        std::unique_lock lock(state.mu);
        state.threadEnded.wait(lock, [&state] { return state.threads == 0; });
        state.stopping = true;
    }
    state.runStarted.notify_all();
    state.poller.join();
}

ExecResult Runner::ExecShell(const std::string& cmd, const RunOrigin& origin,
                             const std::vector<std::string>& words) {
    State& state = *state_;
    const std::string operation = "bash -c " + cmd;
    logEntry(state.log, "ExecShell-Begin", operation, Level::Info);

    const StopRules rules = rulesFor(state, "sync", origin);
    const std::shared_ptr<LiveRun> run =
        state.journal.Begin("sync", origin, words, cmd, limitMs(rules));
    // Lines are taken out as the output arrives, so that it is never held twice.
    LineSplitter splitter;
    // If kept.status stays empty, how the run ended is unknown and the record is closed with Lose
    // below. The branch without a keeper always sets it.
    Followed kept;
    platform::ExitStatus status;
    if (state.options.startKeeper) {
        status = KeptRun(state, *run, cmd, words, splitter, kept);
    } else {
        OutputFile file(*run);
        OwnRun own(state, run->Record().id, rules);
        kept.status = status = own.Run(cmd, [&splitter, &file](std::string_view chunk) {
            splitter.Write(chunk);
            file.Write(chunk);
        });
        kept.stopped = own.Stopped();
    }
    if (!status.Success()) {
        logEntry(state.log, "ExecShell", operation + " | " + status.ErrorText(), Level::Error);
    }
    ExecResult result{
        .code = status.ExitCode(), .lines = splitter.Finish(), .startError = status.reason};
    LogOutput(state.log, result.lines);

    logEntry(state.log, "ExecShell-End", operation, Level::Info);
    if (kept.status) {
        state.journal.End(*run, status, kept.outputCut, kept.stopped);
    } else {
        state.journal.Lose(*run, kept.lostReason);
    }
    result.runId = run->Record().id;
    return result;
}

std::optional<std::string> Runner::AsyncExecShell(const std::string& cmd, const RunOrigin& origin,
                                                  const std::vector<std::string>& words) {
    State& state = *state_;
    // Claimed before the journal record begins, so a refused request leaves no record behind.
    if (!ClaimRun(state)) return std::nullopt;
    std::shared_ptr<LiveRun> run;
    StartedKeeper keeper;
    try {
        run = state.journal.Begin("background", origin, words, cmd,
                                  limitMs(rulesFor(state, "background", origin)));
        keeper = StartKeeperFor(state, *run, cmd, words);
    } catch (...) {
        // The claim is given back, or running would stay above 0 and the poller would keep ticking
        // with nothing to follow.
        std::lock_guard lock(state.mu);
        --state.running;
        throw;
    }
    RunClaimed(state, [&state, cmd, run, keeper] { AsyncExecRun(state, cmd, run, keeper); });
    return run->Record().id;
}

bool Runner::Busy() const {
    const State& state = *state_;
    std::lock_guard lock(state.mu);
    return BusyLocked(state);
}

OutputItems Runner::Output() const {
    const State& state = *state_;
    std::lock_guard lock(state.mu);
    // While the current list is empty the last one is returned, so a reader can still get earlier
    // output before a new line arrives.
    const platform::JsonItems& list =
        state.asyncStoreList.empty() ? state.asyncLastStoreList : state.asyncStoreList;
    return {list.Text().Pieces(), list.Text().Share()};
}

void Runner::StartServerIdExec(const std::string& cmd, const RunOrigin& origin) {
    State& state = *state_;
    const std::string operation = "bash -c " + cmd;
    logEntry(state.log, "StartServerIdExec", operation, Level::Info);

    const std::vector<std::string> words{"startServerIdExec"};
    const std::shared_ptr<LiveRun> run = state.journal.Begin("side", origin, words, cmd);
    // Gathered only to be quoted in the error log; the caller gets none of it.
    std::string buf;
    Followed kept;
    platform::ExitStatus status;
    if (state.options.startKeeper) {
        LineSplitter splitter;
        status = KeptRun(state, *run, cmd, words, splitter, kept);
        // The splitter gives lines, so the newlines are put back to match what the other branch
        // gathers; an unfinished last line gains one as well.
        for (const auto line : splitter.Finish()) {
            buf.append(line);
            buf += '\n';
        }
    } else {
        OutputFile file(*run);
        OwnRun own(state, run->Record().id, rulesFor(state, "side", origin));
        kept.status = status = own.Run(cmd, [&buf, &file](std::string_view chunk) {
            buf.append(chunk);
            file.Write(chunk);
        });
        kept.stopped = own.Stopped();
    }
    if (!status.Success()) {
        logEntry(state.log, "StartServerIdExec",
                 operation + " | " + state.log.Cut(buf) + " | " + status.ErrorText(), Level::Error);
    }
    if (kept.status) {
        state.journal.End(*run, status, kept.outputCut, kept.stopped);
    } else {
        state.journal.Lose(*run, kept.lostReason);
    }
}

void Runner::AsyncStartServerIdExec(const RunOrigin& origin) {
    // origin is captured by copy because the reference may not outlive this call.
    RunDetached(*state_, "StartServerIdExec",
                [this, origin] { StartServerIdExec("./service.sh startServerIdExec", origin); });
}

CancelOutcome Runner::Cancel(const std::string& id, const std::string& client) {
    State& state = *state_;
    using Kind = CancelOutcome::Kind;
    const std::shared_ptr<LiveRun> run = state.journal.Live(id);
    if (!run) return {Kind::Ended, {}};
    // Noted before anything is asked to stop, so that the note is already there when the run ends;
    // if nothing could be asked, ForgetCancel below takes it back.
    if (!state.journal.NoteCancel(id, client)) {
        return {Kind::Failed, "the cancel cannot be noted beside the run's output"};
    }
    {
        // The OwnRun destructor erases its entry under this lock, so the stopper cannot be
        // destroyed during its Cancel.
        std::lock_guard lock(state.mu);
        if (const auto it = state.ownRuns.find(id); it != state.ownRuns.end()) {
            it->second->Cancel();
            return {Kind::Asked, {}};
        }
    }
    const RunRecord record = run->Record();
    std::string error;
    bool asked = false;
    if (!state.options.startKeeper && record.kind != "background") {
        // Run here and no longer in ownRuns: it has ended, its record is being written.
    } else if (record.keeper <= 0) {
        error = "the run is starting; try again";
    } else if (state.options.cancelKeeper) {
        const platform::Result<bool> cancelled = state.options.cancelKeeper(id);
        // Only a true answer counts as asked. A failure carries its reason into error and so comes
        // out as Failed.
        asked = cancelled && *cancelled;
        error = cancelled.why();
    } else {
        asked = SignalKeeper(record.keeper, run->OutputPath());
        if (!asked) {
            // Still held, by a keeper that takes no cancels (one of an older version).
            const auto hold = KeeperHolds(run->OutputPath());
            if (hold && *hold == KeeperHold::Held) error = "its keeper does not take cancels";
        }
    }
    if (asked) return {Kind::Asked, {}};
    state.journal.ForgetCancel(id);
    // With no error there was nothing left to stop, which is reported as Ended; an own run that
    // has already left ownRuns comes out this way.
    return {error.empty() ? Kind::Ended : Kind::Failed, error};
}

void Runner::ResumeRuns() {
    State& state = *state_;
    Journal& store = state.journal;
    for (const RunRecord& record : store.Unfinished()) {
        const std::shared_ptr<LiveRun> run = store.Resume(record);
        const std::string exitPath = store.ExitPath(record.id);
        // A keeper this process cannot check now (too many open files) is followed: only one
        // known to be gone without an end makes the run lost.
        const auto exit = ReadKeptExit(exitPath);
        const auto held = KeeperHolds(run->OutputPath());
        // A background run is given up only if three things hold: its keeper is known to have
        // released the file, the exit file could be read, and it holds no end. With an end
        // recorded the run still counts as kept, so that following it can pick that end up. Other
        // kinds are always marked lost here.
        const bool kept = record.kind == "background" &&
                          (!held || *held != KeeperHold::Released || !exit || *exit);
        if (!kept) {
            store.Lose(*run, record.kind == "background"
                                 ? "its keeper ended without recording how the run ended"
                                 : "the daemon stopped during the run");
            continue;
        }
        // A run that outlived a restart of the daemon is followed again: it holds the output
        // lists until it ends, as it did before.
        if (!ClaimRun(state)) {
            store.Lose(*run, "another background run was being followed");
            continue;
        }
        state.log.Write(
            "RunRecords",
            "Following the background run " + record.id + " again after a restart of the daemon",
            Level::Info);
        RunClaimed(state, [&state, run, exitPath, operation = "bash -c " + record.command] {
            const Followed followed = FollowRun(state, *run, exitPath, 0);
            EndAsyncRun(state, *run, operation, followed);
        });
    }
}

}  // namespace runs

namespace runs {

// Takes the text out of buf as lines, an unfinished last piece included, and logs them. Swapping
// with an empty string also frees the storage, which clear() would normally keep.
Lines formatBuffer(std::string& buf, const Log& log) {
    LineSplitter splitter;
    splitter.Write(buf);
    std::string().swap(buf);
    Lines lines = splitter.Finish();
    LogOutput(log, lines);
    return lines;
}

}  // namespace runs
