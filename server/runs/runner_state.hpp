#pragma once

// The runner's own: included by the runner's sources only, never by another layer.

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/text/json.hpp"
#include "runs/journal.hpp"
#include "runs/log.hpp"
#include "runs/runner.hpp"
#include "runs/stopper.hpp"

namespace runs {

struct Runner::State {
    State(Journal& j, const Log& l, RunnerOptions o) : journal(j), log(l), options(std::move(o)) {}

    Journal& journal;
    const Log& log;
    const RunnerOptions options;
    std::thread poller;     // set once, before any run
    mutable std::mutex mu;  // guards all below
    std::string asyncExecShellBuf;
    // The lists are kept encoded, as the output query sends them, so that a poll shares them
    // instead of copying and encoding a whole list under the lock.
    platform::JsonItems asyncStoreList;
    platform::JsonItems asyncLastStoreList;
    int running = 0;  // runs started and not yet swapped
    std::condition_variable runStarted;
    int threads = 0;  // detached threads of runs still going
    std::condition_variable threadEnded;
    bool stopping = false;
    // The runs this process runs itself, without a keeper: what stops each.
    std::map<std::string, RunStopper*> ownRuns;
};

using AsyncOutputState = Runner::State;

// A detached thread has no caller to report to: an exception ends only its own work. The runner
// counts it, so that it is not destroyed under the thread.
template <class F>
void RunDetached(AsyncOutputState& state, const char* service, F work) {
    {
        std::lock_guard lock(state.mu);
        ++state.threads;
    }
    const auto ended = [&state] {
        std::lock_guard lock(state.mu);
        --state.threads;
        state.threadEnded.notify_all();
    };
    try {
        std::thread([&state, service, ended, work = std::move(work)]() {
            try {
                work();
            } catch (const std::exception& e) {
                state.log.Write(service, e.what(), Log::Level::Error);
            }
            ended();
        }).detach();
    } catch (...) {
        ended();
        throw;
    }
}

}  // namespace runs
