/*
 * Times how captured command output is split into lines and what it costs to run a script through
 * bash. Two benchmarks work on the same synthetic mebibyte of output, one through the formatter
 * that also logs and one through the splitter alone, so their difference is the cost outside the
 * splitting. Two more run the same one-line script, first through the journalled runner and then
 * through a bare spawn, so their difference is what the runner adds.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "installer/log.hpp"
#include "platform/sys/fd.hpp"
#include "platform/text/line_splitter.hpp"
#include "runs/journal.hpp"
#include "runs/runner.hpp"

extern char** environ;

namespace {

const installer::DaemonLog daemonLog;

// The runs log every line to standard output; the report must not drown in it.
class SilencedLog {
  public:
    SilencedLog() {
        // Text buffered before the switch would otherwise be flushed later into the null device.
        std::cout.flush();
        std::fflush(stdout);
        // The duplicate is numbered 3 or above, clear of the standard streams, and is closed on
        // exec so that spawned scripts do not inherit it.
        saved_.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
        platform::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        ::dup2(null.get(), STDOUT_FILENO);
    }
    ~SilencedLog() { ::dup2(saved_.get(), STDOUT_FILENO); }
    SilencedLog(const SilencedLog&) = delete;
    SilencedLog& operator=(const SilencedLog&) = delete;

  private:
    platform::UniqueFd saved_;
};

std::string mebibyteOfOutput() {
    std::string out;
    const std::string line = "Pulling image layer 3f2a9c: downloading 41.2MB/120.7MB\r\n";
    // A blank line follows the first line and then each sixteenth one after it, so empty lines are
    // split too.
    for (int i = 0; out.size() < (1u << 20); ++i) {
        out += line;
        if (i % 16 == 0) out += "\n";
    }
    // The text ends without a newline, so the last line is an unterminated one.
    out += "unfinished";
    return out;
}

void BM_FormatBuffer1MiB(benchmark::State& state) {
    const std::string output = mebibyteOfOutput();
    SilencedLog silence;
    for (auto _ : state) {
        // Each pass gets its own copy, so nothing a call does to the buffer reaches the next pass;
        // the copying is part of the measured time.
        std::string buf = output;
        benchmark::DoNotOptimize(runs::formatBuffer(buf, daemonLog));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(output.size()));
}
BENCHMARK(BM_FormatBuffer1MiB)->Unit(benchmark::kMillisecond);

// The splitting alone, without the log line per output line.
void BM_TakeLines1MiB(benchmark::State& state) {
    const std::string output = mebibyteOfOutput();
    for (auto _ : state) {
        platform::LineSplitter splitter;
        splitter.Write(output);
        benchmark::DoNotOptimize(splitter.Finish());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(output.size()));
}
BENCHMARK(BM_TakeLines1MiB)->Unit(benchmark::kMillisecond);

constexpr const char* kTrivialScript = "echo hi";

// A run as the daemon makes it: recorded in a journal, here in a temporary folder.
void BM_ExecShellTrivial(benchmark::State& state) {
    SilencedLog silence;
    char dir[] = "/tmp/command-bench-XXXXXX";
    if (!::mkdtemp(dir)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    runs::Journal journal(dir, daemonLog);
    journal.Load();
    runs::Runner runner(journal, daemonLog);
    for (auto _ : state) {
        const runs::ExecResult result = runner.ExecShell(kTrivialScript);
        if (result.code != 0 || result.lines.size() != 1) state.SkipWithError("run failed");
    }
    // With an error code, a failed removal is ignored instead of throwing.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
// Wall time is used because bash works in another process, which this thread's CPU time would
// miss.
BENCHMARK(BM_ExecShellTrivial)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: one pipe for both streams, spawn, read to the end, reap; nothing else.
void BM_BareSpawnTrivial(benchmark::State& state) {
    char bash[] = "bash";
    char dash_c[] = "-c";
    std::string script = kTrivialScript;
    char* argv[] = {bash, dash_c, script.data(), nullptr};
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        pid_t pid = -1;
        const int err = posix_spawnp(&pid, "bash", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string out;
        char chunk[4096];
        ssize_t n;
        // The end of the stream comes only when no write end is open, which is why the parent
        // closes its own before reading.
        while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) {
            out.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        // A failed spawn leaves no child to wait for.
        if (err == 0) ::waitpid(pid, &status, 0);
        if (err != 0 || out != "hi\n") state.SkipWithError("run failed");
    }
}
BENCHMARK(BM_BareSpawnTrivial)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
