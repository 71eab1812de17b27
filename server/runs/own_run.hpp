#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/sys/fd.hpp"
#include "platform/sys/process.hpp"
#include "runs/live_run.hpp"
#include "runs/runner_state.hpp"
#include "runs/stopper.hpp"

namespace runs {

// A script this process runs itself, stoppable by Cancel while it runs.
class OwnRun {
  public:
    OwnRun(AsyncOutputState& state, const std::string& id, const StopRules& rules);
    ~OwnRun();
    OwnRun(const OwnRun&) = delete;
    OwnRun& operator=(const OwnRun&) = delete;

    platform::ExitStatus Run(const std::string& cmd,
                             const std::function<void(std::string_view)>& onOutput);
    StopCause Stopped() const { return stopped_; }

  private:
    AsyncOutputState& state_;
    std::string id_;
    platform::ProcessGroup group_;
    RunStopper stopper_;
    StopCause stopped_ = StopCause::None;
};

// A run's output file, written as the output arrives so that readers can follow it.
class OutputFile {
  public:
    explicit OutputFile(LiveRun& run);
    void Write(std::string_view chunk);

  private:
    LiveRun& run_;
    platform::UniqueFd fd_;
};

}  // namespace runs
