#include "common/command.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "platform/process.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollPeriod = 100ms;
// Lets the poller take a run's last lines before its list is swapped out.
constexpr auto kEndDelay = 1s;

// Detached runs and the poller may still touch the output state while the process exits, so it
// is never destroyed.
template <class T>
union Immortal {
    T value;
    Immortal() : value() {}
    ~Immortal() {}
};

struct AsyncOutputState {
    std::mutex mu;  // guards the four below
    std::string AsyncExecShellBuf;
    std::vector<std::string> AsyncStoreList;
    std::vector<std::string> AsyncLastStoreList;
    int running = 0;  // runs started and not yet swapped
};

// A run is busy from its start until its swap, not only once it has printed, so that a silent
// run or a burst of starts never gives two overlapping runs.
bool busyLocked(const AsyncOutputState& state) {
    return state.running > 0 || !state.AsyncStoreList.empty();
}

AsyncOutputState& asyncState() {
    static Immortal<AsyncOutputState> state;
    return state.value;
}

void logEntry(const char* service, std::string message, const char* level) {
    PrintLog({.ServiceName = service, .Message = std::move(message), .Level = level});
}

void logOutput(const std::vector<std::string>& lines) {
    for (const auto& line : lines) logEntry("ExecOutput", line, kInfo);
}

std::vector<std::string> bashArgv(const std::string& cmd) {
    return {"bash", "-c", cmd};
}

// Runs `bash -c cmd` to its end with all of its output collected into buf.
platform::ExitStatus runCollecting(const std::string& cmd, std::string& buf) {
    return platform::RunProcess(bashArgv(cmd),
                                [&buf](std::string_view chunk) { buf.append(chunk); });
}

// One line's text: piece ends at its line feed, if any.
std::string lineText(std::string_view piece) {
    if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
    if (piece.find('\r') == std::string_view::npos) return std::string(piece);
    std::string text;
    text.reserve(piece.size());
    for (char c : piece) {
        if (c != '\r') text += c;
    }
    return text;
}

bool hasText(std::string_view last_piece) {
    return last_piece.find_first_not_of('\r') != std::string_view::npos;
}

// Moves the lines in the shared buffer into the current list; returns them for logging.
std::vector<std::string> collectAsyncLines(AsyncOutputState& state) {
    if (state.AsyncExecShellBuf.empty()) return {};
    std::vector<std::string> lines = takeCompleteLines(state.AsyncExecShellBuf);
    state.AsyncStoreList.insert(state.AsyncStoreList.end(), lines.begin(), lines.end());
    return lines;
}

[[noreturn]] void AsyncExecOutput() {
    AsyncOutputState& state = asyncState();
    auto next = std::chrono::steady_clock::now() + kPollPeriod;
    for (;;) {
        std::this_thread::sleep_until(next);
        // One failed tick (out of memory, most likely) must not end the polling for good.
        try {
            std::vector<std::string> lines;
            {
                std::lock_guard lock(state.mu);
                lines = collectAsyncLines(state);
            }
            logOutput(lines);
        } catch (const std::exception& e) {
            logEntry("AsyncExecShell", std::string("output poller: ") + e.what(), kError);
        }
        // Ticks missed while busy are dropped, not made up.
        next += kPollPeriod;
        const auto now = std::chrono::steady_clock::now();
        if (next <= now) next = now + kPollPeriod;
    }
}

// Hands a background run's output to the shared buffer in whole lines only, so that a line
// written in pieces stays one line and overlapping runs never mix within a line.
class LineHandover {
  public:
    explicit LineHandover(AsyncOutputState& state) : state_(state) {}

    void Write(std::string_view chunk) {
        const auto last_end = chunk.rfind('\n');
        if (last_end == std::string_view::npos) {
            pending_.append(chunk);
            return;
        }
        if (pending_.empty()) {
            handOver(chunk.substr(0, last_end + 1));
        } else {
            pending_.append(chunk.substr(0, last_end + 1));
            handOver(pending_);
            pending_.clear();
        }
        pending_.append(chunk.substr(last_end + 1));
    }

    // The run's output has ended: an unfinished last piece is a line too.
    void Finish() {
        if (hasText(pending_)) {
            pending_ += '\n';
            handOver(pending_);
        }
        pending_.clear();
    }

  private:
    void handOver(std::string_view lines) {
        std::lock_guard lock(state_.mu);
        state_.AsyncExecShellBuf.append(lines);
    }

    AsyncOutputState& state_;
    std::string pending_;
};

void asyncExecRun(AsyncOutputState& state, const std::string& cmd) {
    const std::string operation = "bash -c " + cmd;
    logEntry("AsyncExecShell-Begin", operation, kInfo);

    LineHandover output(state);
    const platform::ExitStatus status = platform::RunProcess(
        bashArgv(cmd), [&output](std::string_view chunk) { output.Write(chunk); });
    output.Finish();

    if (!status.Success()) {
        std::string unread;
        {
            std::lock_guard lock(state.mu);
            unread = state.AsyncExecShellBuf;
        }
        logEntry("AsyncExecShell", operation + " | " + unread + " | " + status.ErrorText(), kError);
    }

    std::this_thread::sleep_for(kEndDelay);

    // Whatever the poller has not taken yet still belongs in the list that is swapped out.
    std::vector<std::string> late;
    {
        std::lock_guard lock(state.mu);
        late = collectAsyncLines(state);
    }
    logOutput(late);
    logEntry("AsyncExecShell-End", operation, kInfo);
}

// Ends a run's claim on the output lists however the run ends: the swap makes the next run
// possible, so it must never be skipped.
class RunSlot {
  public:
    explicit RunSlot(AsyncOutputState& state) : state_(state) {}
    ~RunSlot() {
        std::lock_guard lock(state_.mu);
        state_.AsyncLastStoreList = std::exchange(state_.AsyncStoreList, {});
        --state_.running;
    }
    RunSlot(const RunSlot&) = delete;
    RunSlot& operator=(const RunSlot&) = delete;

  private:
    AsyncOutputState& state_;
};

// A detached thread has no caller to report to: an exception ends only its own work.
template <class F>
void runDetached(const char* service, F work) {
    std::thread([service, work = std::move(work)]() {
        try {
            work();
        } catch (const std::exception& e) {
            logEntry(service, e.what(), kError);
        }
    }).detach();
}

}  // namespace

std::vector<std::string> takeCompleteLines(std::string& buf) {
    std::vector<std::string> lines;
    const std::string_view all(buf);
    std::size_t start = 0;
    for (;;) {
        const auto end = all.find('\n', start);
        if (end == std::string_view::npos) break;
        lines.push_back(lineText(all.substr(start, end + 1 - start)));
        start = end + 1;
    }
    buf.erase(0, start);
    return lines;
}

std::vector<std::string> takeLines(std::string& buf) {
    std::vector<std::string> lines = takeCompleteLines(buf);
    if (hasText(buf)) lines.push_back(lineText(buf));
    buf.clear();
    return lines;
}

std::vector<std::string> formatBuffer(std::string& buf) {
    std::vector<std::string> lines = takeLines(buf);
    logOutput(lines);
    return lines;
}

ExecResult ExecShell(const std::string& cmd) {
    const std::string operation = "bash -c " + cmd;
    logEntry("ExecShell-Begin", operation, kInfo);

    std::string buf;
    const platform::ExitStatus status = runCollecting(cmd, buf);
    if (!status.Success()) {
        logEntry("ExecShell", operation + " | " + status.ErrorText(), kError);
    }
    ExecResult result{.code = status.ExitCode(), .lines = formatBuffer(buf)};

    logEntry("ExecShell-End", operation, kInfo);
    return result;
}

void StartAsyncExecOutput() {
    static std::once_flag started;
    std::call_once(started, [] { std::thread(AsyncExecOutput).detach(); });
}

bool AsyncExecShell(const std::string& cmd) {
    StartAsyncExecOutput();
    AsyncOutputState& state = asyncState();
    {
        std::lock_guard lock(state.mu);
        if (busyLocked(state)) return false;
        ++state.running;
    }
    try {
        runDetached("AsyncExecShell", [&state, cmd] {
            const RunSlot slot(state);
            asyncExecRun(state, cmd);
        });
    } catch (...) {
        std::lock_guard lock(state.mu);
        --state.running;
        throw;
    }
    return true;
}

bool AsyncBusy() {
    AsyncOutputState& state = asyncState();
    std::lock_guard lock(state.mu);
    return busyLocked(state);
}

std::vector<std::string> AsyncOutput() {
    AsyncOutputState& state = asyncState();
    std::lock_guard lock(state.mu);
    return state.AsyncStoreList.empty() ? state.AsyncLastStoreList : state.AsyncStoreList;
}

void StartServerIdExec(const std::string& cmd) {
    const std::string operation = "bash -c " + cmd;
    logEntry("StartServerIdExec", operation, kInfo);

    std::string buf;
    const platform::ExitStatus status = runCollecting(cmd, buf);
    if (!status.Success()) {
        logEntry("StartServerIdExec", operation + " | " + buf + " | " + status.ErrorText(), kError);
    }
}

void AsyncStartServerIdExec() {
    runDetached("StartServerIdExec", [] { StartServerIdExec("./service.sh startServerIdExec"); });
}

}  // namespace common
