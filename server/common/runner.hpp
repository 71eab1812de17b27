#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/command.hpp"
#include "common/runs.hpp"

namespace common {

// Runs the control script and owns everything its background runs share: the busy test, the
// output buffer and lists, the poller that moves lines between them, and, where it is given a
// store, every run's record. The daemon makes one and hands it to the endpoints.
class Runner {
  public:
    // Without a store no records are kept and background runs are this process's children.
    explicit Runner(RunStore* store = nullptr);
    // Waits for the threads of runs it started, then stops the poller.
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Runs `bash -c cmd` to its end, recorded as a run of the script's words for origin.
    ExecResult ExecShell(const std::string& cmd, const RunOrigin& origin = {},
                         std::vector<std::string> words = {});

    // Starts `bash -c cmd` in the background unless a run is going, in one step with the busy
    // test. The run's id (empty without records), or nullopt, with nothing started, when busy.
    // With records, the run is kept by a keeper process that outlives a restart of the daemon.
    std::optional<std::string> AsyncExecShell(const std::string& cmd, const RunOrigin& origin = {},
                                              std::vector<std::string> words = {});

    // A background run counts as running from its start until its lists are swapped.
    bool Busy() const;
    // The output query: the current list when it holds lines, otherwise the last run's list.
    OutputItems Output() const;

    // Runs cmd to its end with a buffer of its own, logging only.
    void StartServerIdExec(const std::string& cmd, const RunOrigin& origin = {});
    // Starts StartServerIdExec("./service.sh startServerIdExec") on its own thread.
    void AsyncStartServerIdExec(const RunOrigin& origin = {});

    // Follows again the background runs that the store found unfinished and whose keepers still
    // hold them: they hold the output lists until they end. The others are recorded as lost.
    void ResumeRuns();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace common
