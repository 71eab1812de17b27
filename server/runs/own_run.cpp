/*
 * Runs a script in this process and appends its output to the run's file. While an OwnRun exists,
 * its stopper is listed in ownRuns under the shared lock, so whoever finds it there and keeps
 * holding that lock can use it without it being destroyed meanwhile.
 */
#include "runs/own_run.hpp"

#include <fcntl.h>

#include <mutex>
#include <vector>

namespace runs {
namespace {

std::vector<std::string> bashArgv(const std::string& cmd) {
    return {"bash", "-c", cmd};
}

}  // namespace

OwnRun::OwnRun(AsyncOutputState& state, const std::string& id, const StopRules& rules)
    : state_(state), id_(id), stopper_(group_, rules) {
    const std::lock_guard lock(state_.mu);
    state_.ownRuns[id_] = &stopper_;
}

OwnRun::~OwnRun() {
    const std::lock_guard lock(state_.mu);
    state_.ownRuns.erase(id_);
}

platform::ExitStatus OwnRun::Run(const std::string& cmd,
                                 const std::function<void(std::string_view)>& onOutput) {
    platform::ExitStatus status = platform::RunProcess(bashArgv(cmd), onOutput, &group_);
    stopped_ = stopper_.Finish();
    return status;
}

OutputFile::OutputFile(LiveRun& run)
    : run_(run), fd_(::open(run.OutputPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {}

void OutputFile::Write(std::string_view chunk) {
    if (!fd_) return;
    // A full disk or a file too large cuts the output here; the rest would not join it.
    if (!platform::WriteAll(fd_.get(), chunk)) {
        fd_.reset();
        run_.CutOutput();
        return;
    }
    // Only a chunk written in full is counted; one whose write failed is not.
    run_.CountOutput(chunk);
    run_.Changed();
}

}  // namespace runs
