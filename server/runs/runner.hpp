#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/result.hpp"
#include "platform/text/lines.hpp"
#include "runs/journal.hpp"
#include "runs/log.hpp"
#include "runs/record.hpp"
#include "runs/stopper.hpp"

namespace runs {

using platform::Lines;

struct ExecResult {
    int code = -1;  // exit status, or -1 for a signal or a start failure
    Lines lines;
    std::string startError;  // why the command could not start, in general words; else empty
    std::string runId;       // the run's record
};

// The output query: the current list when it holds lines, otherwise the last run's list, as
// JSON array items (comma-separated, without the brackets). They are shared with the list, not
// copied, and owner keeps them alive.
struct OutputItems {
    std::vector<std::string_view> pieces;
    std::shared_ptr<const void> owner;
};

// Takes the lines out of buf, "\n" and "\r" removed, including a last piece without a line end
// unless nothing but CRs is left of it, and logs each as ExecOutput.
Lines formatBuffer(std::string& buf, const Log& log);

struct RunnerOptions {
    // The executable that keeps background runs: started with the keeper's flag, it must call
    // KeepRun (the daemon is its own keeper).
    std::string keeperExe = "/proc/self/exe";
    // Lets the poller take a run's last lines before its list is swapped out.
    std::chrono::milliseconds endDelay = std::chrono::seconds(1);
    // Where every run is started when this process may not start scripts itself: a root runner
    // that starts the run's keeper from the run's id, the script's words and the rules that
    // stop it. The keeper's pid, or why there is none. Empty: this process starts keepers, and
    // synchronous scripts, itself.
    std::function<platform::Result<pid_t>(
        const std::string& id, const std::vector<std::string>& words, const StopRules& rules)>
        startKeeper;
    // With startKeeper: asks the one who started the run's keeper to have it cancel the run.
    // True once asked, false when that keeper has ended, or why it could not be asked.
    std::function<platform::Result<bool>(const std::string& id)> cancelKeeper;
    // The time limit of the runs of an action (the request's action value), if any; side runs
    // have none.
    std::map<std::string, std::chrono::milliseconds, std::less<>> timeLimits;
    // How long a stopped run has between SIGTERM and SIGKILL.
    std::chrono::milliseconds killGrace = std::chrono::seconds(10);
};

// What came of a request to cancel a run.
struct CancelOutcome {
    enum class Kind { Asked, Ended, Failed };
    Kind kind = Kind::Failed;
    std::string error;  // for Failed
};

// Runs the control script and owns everything its background runs share: the busy test, the
// output buffer and lists, the poller that moves lines between them, and every run's record in
// the journal. The daemon makes one and hands it to the endpoints. ExecShell, AsyncExecShell and
// Cancel wait for a script, a keeper or the runner: an HTTP route that calls them is registered
// as one that may wait (platform::MayWait).
class Runner {
  public:
    // The journal and the log outlive the runner.
    Runner(Journal& journal, const Log& log, RunnerOptions options = {});
    // Waits for the threads of runs it started, then stops the poller.
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Runs `bash -c cmd` to its end, recorded as a run of the script's words for origin.
    ExecResult ExecShell(const std::string& cmd, const RunOrigin& origin = {},
                         const std::vector<std::string>& words = {});

    // Starts `bash -c cmd` in the background unless a run is going, in one step with the busy
    // test. The run's id, or nullopt, with nothing started, when busy. The run is kept by a
    // keeper process that outlives a restart of the daemon.
    std::optional<std::string> AsyncExecShell(const std::string& cmd, const RunOrigin& origin = {},
                                              const std::vector<std::string>& words = {});

    // A background run counts as running from its start until its lists are swapped.
    bool Busy() const;
    // The output query: the current list when it holds lines, otherwise the last run's list.
    OutputItems Output() const;

    // Runs cmd to its end with a buffer of its own, logging only.
    void StartServerIdExec(const std::string& cmd, const RunOrigin& origin = {});
    // Starts StartServerIdExec("./service.sh startServerIdExec") on its own thread.
    void AsyncStartServerIdExec(const RunOrigin& origin = {});

    // Asks for the run id to be stopped, by client: SIGTERM to the script and what it started,
    // SIGKILL after the grace. The run ends, as cancelled, once its keeper has recorded its end.
    CancelOutcome Cancel(const std::string& id, const std::string& client);

    // Follows again the background runs that the journal found unfinished and whose keepers
    // still hold them: they hold the output lists until they end. The others are recorded as
    // lost.
    void ResumeRuns();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace runs
