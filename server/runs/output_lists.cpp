#include "runs/output_lists.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace runs {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollPeriod = 100ms;
using Level = Log::Level;
using platform::LineSplitter;

}  // namespace

void LogOutput(const Log& log, const Lines& lines) {
    for (const auto line : lines) log.Write("ExecOutput", log.Cut(line), Level::Info);
}

Lines CollectAsyncLines(AsyncOutputState& state) {
    if (state.asyncExecShellBuf.empty()) return {};
    LineSplitter splitter;
    splitter.Write(state.asyncExecShellBuf);
    // Runs hand over whole lines only; anything else would be dropped here.
    state.asyncExecShellBuf.clear();
    Lines lines = splitter.TakeComplete();
    for (const auto line : lines) state.asyncStoreList.push_back(line);
    return lines;
}

void AsyncExecOutput(AsyncOutputState& state) {
    auto next = std::chrono::steady_clock::now() + kPollPeriod;
    for (;;) {
        {
            // While no run exists there is nothing to poll: sleep until one starts, so that an
            // idle daemon never wakes.
            std::unique_lock lock(state.mu);
            if (state.running == 0 && state.asyncExecShellBuf.empty()) {
                state.runStarted.wait(lock,
                                      [&state] { return state.running > 0 || state.stopping; });
                if (state.running == 0) return;
                next = std::chrono::steady_clock::now() + kPollPeriod;
            }
        }
        std::this_thread::sleep_until(next);
        // One failed tick (out of memory, most likely) must not end the polling for good.
        try {
            Lines lines;
            {
                std::lock_guard lock(state.mu);
                lines = CollectAsyncLines(state);
            }
            LogOutput(state.log, lines);
        } catch (const std::exception& e) {
            state.log.Write("AsyncExecShell", std::string("output poller: ") + e.what(),
                            Level::Error);
        }
        // Ticks missed while busy are dropped, not made up.
        next += kPollPeriod;
        const auto now = std::chrono::steady_clock::now();
        if (next <= now) next = now + kPollPeriod;
    }
}

void LineHandover::Write(std::string_view chunk) {
    lines_.Write(chunk);
    handOver(lines_.TakeComplete());
}

void LineHandover::Finish() {
    handOver(lines_.Finish());
}

void LineHandover::handOver(const Lines& lines) {
    if (lines.empty()) return;
    std::lock_guard lock(state_.mu);
    for (const auto line : lines) {
        state_.asyncExecShellBuf.append(line);
        state_.asyncExecShellBuf += '\n';
    }
}

}  // namespace runs
