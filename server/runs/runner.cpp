#include "runs/runner.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/sys/blocking.hpp"
#include "platform/sys/process.hpp"
#include "platform/sys/sys_error.hpp"
#include "platform/text/json.hpp"
#include "platform/text/line_splitter.hpp"
#include "runs/keeper.hpp"
#include "runs/kept_run.hpp"
#include "runs/output_lists.hpp"
#include "runs/own_run.hpp"
#include "runs/runner_state.hpp"

namespace runs {
namespace {

using Level = Log::Level;
using platform::LineSplitter;

// A run is busy from its start until its swap, not only once it has printed, so that a silent
// run or a burst of starts never gives two overlapping runs.
bool busyLocked(const AsyncOutputState& state) {
    return state.running > 0 || !state.asyncStoreList.empty();
}

void logEntry(const Log& log, const char* service, std::string message, Level level) {
    log.Write(service, std::move(message), level);
}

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

// The end of a background run, however it was followed: the log, the pause that lets a poller
// see its last lines, and its record.
void endAsyncRun(AsyncOutputState& state, LiveRun& run, const std::string& operation,
                 const Followed& followed) {
    const platform::ExitStatus status = followed.status.value_or(
        platform::ExitStatus{.error = followed.lostReason, .reason = followed.lostReason});
    if (!status.Success()) {
        std::string unread;
        {
            std::lock_guard lock(state.mu);
            unread = state.asyncExecShellBuf;
        }
        logEntry(state.log, "AsyncExecShell",
                 operation + " | " + state.log.Cut(unread) + " | " + status.ErrorText(),
                 Level::Error);
    }

    std::this_thread::sleep_for(state.options.endDelay);

    // Whatever the poller has not taken yet still belongs in the list that is swapped out.
    Lines late;
    {
        std::lock_guard lock(state.mu);
        late = CollectAsyncLines(state);
    }
    LogOutput(state.log, late);
    logEntry(state.log, "AsyncExecShell-End", operation, Level::Info);
    if (followed.status) {
        state.journal.End(run, status, followed.outputCut, followed.stopped);
    } else {
        state.journal.Lose(run, followed.lostReason);
    }
}

void asyncExecRun(AsyncOutputState& state, const std::string& cmd,
                  const std::shared_ptr<LiveRun>& run, const StartedKeeper& keeper) {
    const std::string operation = "bash -c " + cmd;
    logEntry(state.log, "AsyncExecShell-Begin", operation, Level::Info);

    Followed followed;
    if (!keeper.pid) {
        followed.status = NotStarted(keeper.pid.error());
    } else {
        followed = FollowRun(state, *run, state.journal.ExitPath(run->Record().id),
                             keeper.own ? *keeper.pid : 0);
    }
    endAsyncRun(state, *run, operation, followed);
}

// Ends a run's claim on the output lists however the run ends: the swap makes the next run
// possible, so it must never be skipped.
class RunSlot {
  public:
    explicit RunSlot(AsyncOutputState& state) : state_(state) {}
    ~RunSlot() {
        std::lock_guard lock(state_.mu);
        state_.asyncLastStoreList = std::exchange(state_.asyncStoreList, {});
        --state_.running;
        // A burst of output must not keep its buffer for the life of the process.
        if (state_.asyncExecShellBuf.empty()) std::string().swap(state_.asyncExecShellBuf);
    }
    RunSlot(const RunSlot&) = delete;
    RunSlot& operator=(const RunSlot&) = delete;

  private:
    AsyncOutputState& state_;
};

}  // namespace

Runner::Runner(Journal& journal, const Log& log, RunnerOptions options)
    : state_(std::make_unique<State>(journal, log, std::move(options))) {
    State& state = *state_;
    state.poller = std::thread([&state] { AsyncExecOutput(state); });
}

Runner::~Runner() {
    State& state = *state_;
    {
        std::unique_lock lock(state.mu);
        state.threadEnded.wait(lock, [&state] { return state.threads == 0; });
        state.stopping = true;
    }
    state.runStarted.notify_all();
    state.poller.join();
}

ExecResult Runner::ExecShell(const std::string& cmd, const RunOrigin& origin,
                             std::vector<std::string> words) {
    State& state = *state_;
    const std::string operation = "bash -c " + cmd;
    logEntry(state.log, "ExecShell-Begin", operation, Level::Info);

    const StopRules rules = rulesFor(state, "sync", origin);
    const std::shared_ptr<LiveRun> run =
        state.journal.Begin("sync", origin, words, cmd, limitMs(rules));
    // Lines are taken out as the output arrives, so that it is never held twice.
    LineSplitter splitter;
    // The request waits for the script: another thread takes up others' requests meanwhile.
    const platform::BlockingScope waiting;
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

namespace {

// Claims the output lists for one run, in one step with the busy test; false when busy.
bool claimRun(AsyncOutputState& state) {
    {
        std::lock_guard lock(state.mu);
        if (busyLocked(state)) return false;
        ++state.running;
    }
    state.runStarted.notify_one();
    return true;
}

// Runs work for a claimed run on its own thread, which gives the claim back at the swap.
template <class F>
void runClaimed(AsyncOutputState& state, F work) {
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

}  // namespace

std::optional<std::string> Runner::AsyncExecShell(const std::string& cmd, const RunOrigin& origin,
                                                  std::vector<std::string> words) {
    State& state = *state_;
    if (!claimRun(state)) return std::nullopt;
    std::shared_ptr<LiveRun> run;
    StartedKeeper keeper;
    try {
        run = state.journal.Begin("background", origin, words, cmd,
                                  limitMs(rulesFor(state, "background", origin)));
        keeper = StartKeeperFor(state, *run, cmd, words);
    } catch (...) {
        std::lock_guard lock(state.mu);
        --state.running;
        throw;
    }
    runClaimed(state, [&state, cmd, run, keeper] { asyncExecRun(state, cmd, run, keeper); });
    return run->Record().id;
}

bool Runner::Busy() const {
    const State& state = *state_;
    std::lock_guard lock(state.mu);
    return busyLocked(state);
}

OutputItems Runner::Output() const {
    const State& state = *state_;
    std::lock_guard lock(state.mu);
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
    std::string buf;
    Followed kept;
    platform::ExitStatus status;
    if (state.options.startKeeper) {
        LineSplitter splitter;
        status = KeptRun(state, *run, cmd, words, splitter, kept);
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
    RunDetached(*state_, "StartServerIdExec",
                [this, origin] { StartServerIdExec("./service.sh startServerIdExec", origin); });
}

CancelOutcome Runner::Cancel(const std::string& id, const std::string& client) {
    State& state = *state_;
    using Kind = CancelOutcome::Kind;
    const std::shared_ptr<LiveRun> run = state.journal.Live(id);
    if (!run) return {Kind::Ended, {}};
    if (!state.journal.NoteCancel(id, client)) {
        return {Kind::Failed, "the cancel cannot be noted beside the run's output"};
    }
    {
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
        if (!claimRun(state)) {
            store.Lose(*run, "another background run was being followed");
            continue;
        }
        state.log.Write(
            "RunRecords",
            "Following the background run " + record.id + " again after a restart of the daemon",
            Level::Info);
        runClaimed(state, [&state, run, exitPath, operation = "bash -c " + record.command] {
            const Followed followed = FollowRun(state, *run, exitPath, 0);
            endAsyncRun(state, *run, operation, followed);
        });
    }
}

}  // namespace runs

namespace runs {

Lines formatBuffer(std::string& buf, const Log& log) {
    LineSplitter splitter;
    splitter.Write(buf);
    std::string().swap(buf);
    Lines lines = splitter.Finish();
    LogOutput(log, lines);
    return lines;
}

}  // namespace runs
