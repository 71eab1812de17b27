#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/sys/process.hpp"
#include "platform/sys/result.hpp"
#include "platform/text/line_splitter.hpp"
#include "runs/keeper.hpp"
#include "runs/live_run.hpp"
#include "runs/runner_state.hpp"

namespace runs {

// A recorded run's keeper, once it holds the run, or why there is none.
struct StartedKeeper {
    platform::Result<pid_t> pid = platform::Fail("the run's keeper was not started");
    bool own = true;  // this process's child, reaped here; else watched through its lock
};

// Starts the keeper and waits until it holds the run before its pid is recorded, so that a
// restart never finds a record whose keeper is still on its way to the run.
StartedKeeper StartKeeperFor(const AsyncOutputState& state, LiveRun& run, const std::string& cmd,
                             const std::vector<std::string>& words);

// Runs a synchronous script through a keeper that another process started, following its
// output into lines as it comes.
platform::ExitStatus KeptRun(const AsyncOutputState& state, LiveRun& run, const std::string& cmd,
                             const std::vector<std::string>& words,
                             platform::LineSplitter& splitter, Followed& followed);

// Follows a background run's output file into the shared buffer and the run's record, until its
// keeper has recorded the end.
Followed FollowRun(AsyncOutputState& state, LiveRun& run, const std::string& exitPath,
                   pid_t ownKeeper);

}  // namespace runs
