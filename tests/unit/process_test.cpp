#include "platform/sys/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sys/fd.hpp"
#include "platform/sys/spawn.hpp"

namespace {

using platform::ExitStatus;
using platform::RunProcess;

struct Captured {
    ExitStatus status;
    std::string output;
    int chunks = 0;
};

Captured run(const std::vector<std::string>& argv) {
    Captured r;
    r.status = RunProcess(argv, [&r](std::string_view chunk) {
        r.output.append(chunk);
        ++r.chunks;
    });
    return r;
}

Captured bash(const std::string& script) {
    return run({"bash", "-c", script});
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Children of this process that have ended but were never waited for.
std::vector<pid_t> zombieChildren() {
    std::vector<pid_t> zombies;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (name.empty() || !std::all_of(name.begin(), name.end(), digit)) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;  // gone meanwhile
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == self && state == 'Z') zombies.push_back(std::stoi(name));
    }
    return zombies;
}

struct EndCase {
    const char* script;
    ExitStatus::Kind kind;
    int exit_code;
    const char* error_text;
};

TEST(ProcessEnd, ReportsExitSignalAndErrorText) {
    // ulimit -c 0 keeps "(core dumped)" out of the texts whatever the machine's core setting.
    const EndCase cases[] = {
        {"exit 0", ExitStatus::Kind::Exited, 0, ""},
        {"exit 3", ExitStatus::Kind::Exited, 3, "exit status 3"},
        {"exit 255", ExitStatus::Kind::Exited, 255, "exit status 255"},
        {"kill -KILL $$", ExitStatus::Kind::Signaled, -1, "signal: killed"},
        {"kill -TERM $$", ExitStatus::Kind::Signaled, -1, "signal: terminated"},
        {"kill -INT $$", ExitStatus::Kind::Signaled, -1, "signal: interrupt"},
        {"ulimit -c 0; kill -SEGV $$", ExitStatus::Kind::Signaled, -1,
         "signal: segmentation fault"},
        {"kill -s RTMIN+2 $$", ExitStatus::Kind::Signaled, -1, "signal: signal 36"},
        // The pipe ends long before the process: the exit status still counts.
        {"exec >&- 2>&-; sleep 0.2; exit 4", ExitStatus::Kind::Exited, 4, "exit status 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const Captured r = bash(c.script);
        EXPECT_EQ(r.status.kind, c.kind);
        EXPECT_EQ(r.status.ExitCode(), c.exit_code);
        EXPECT_EQ(r.status.ErrorText(), c.error_text);
        EXPECT_EQ(r.status.Success(), std::string(c.error_text).empty());
    }
}

TEST(ProcessStart, FailureIsAValueWithLookupOrExecCause) {
    struct Case {
        std::vector<std::string> argv;
        const char* error_text;
    };
    const Case cases[] = {
        {{"no-such-program-for-process-test"},
         "exec: \"no-such-program-for-process-test\": executable file not found in $PATH"},
        {{"/nonexistent/program"}, "fork/exec /nonexistent/program: no such file or directory"},
        {{"/"}, "fork/exec /: permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        const Captured r = run(c.argv);
        EXPECT_EQ(r.status.kind, ExitStatus::Kind::StartFailed);
        EXPECT_EQ(r.status.ExitCode(), -1);
        EXPECT_FALSE(r.status.Success());
        EXPECT_EQ(r.status.ErrorText(), c.error_text);
        EXPECT_EQ(r.output, "");
    }
    EXPECT_EQ(run({}).status.kind, ExitStatus::Kind::StartFailed);
}

TEST(ProcessOutput, StdoutAndStderrShareOnePipeInWriteOrder) {
    const Captured r = bash(
        "echo 1; echo 2 >&2; echo 3; echo 4 >&2; "
        "[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] && echo same");
    EXPECT_EQ(r.output, "1\n2\n3\n4\nsame\n");
}

TEST(ProcessOutput, StdinIsTheNullDevice) {
    const Captured r = bash("readlink /proc/self/fd/0; cat; echo end");
    EXPECT_EQ(r.output, "/dev/null\nend\n");
}

TEST(ProcessOutput, InheritsEnvironmentAndWorkingDirectory) {
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(bash("printf %s \"$PATH\"").output, path);
    EXPECT_EQ(bash("pwd -P").output, std::filesystem::canonical(".").string() + "\n");
}

TEST(ProcessOutput, LargeOutputArrivesWholeInSeveralChunks) {
    const Captured r = bash("head -c 3000000 /dev/zero | tr '\\0' x");
    EXPECT_TRUE(r.status.Success());
    EXPECT_EQ(r.output.size(), 3000000u);
    EXPECT_EQ(r.output.find_first_not_of('x'), std::string::npos);
    EXPECT_GT(r.chunks, 1);
}

TEST(ProcessOutput, WaitsForBackgroundHolderOfThePipe) {
    const Captured r = bash("(sleep 0.5; echo late) & echo early");
    EXPECT_TRUE(r.status.Success());
    EXPECT_EQ(r.output, "early\nlate\n");
}

// A signal to the group reaches what the script left in the background too; once the child is
// reaped its group is never signalled again, as its id may belong to another group by then.
TEST(ProcessGroup, SignalReachesTheWholeGroupUntilTheChildIsReaped) {
    platform::ProcessGroup group;
    std::string output;
    const ExitStatus status = RunProcess(
        {"bash", "-c",
         "(trap 'echo child got it; exit' TERM; echo started; sleep 5 & wait) & wait"},
        [&](std::string_view chunk) {
            if (output.empty()) {
                EXPECT_TRUE(group.Signal(SIGTERM));
            }
            output.append(chunk);
        },
        &group);
    EXPECT_EQ(output, "started\nchild got it\n");
    EXPECT_EQ(status.kind, ExitStatus::Kind::Signaled);
    EXPECT_EQ(status.signal, SIGTERM);
    EXPECT_FALSE(group.Signal(SIGTERM));

    // Asked before the start, the signal goes as soon as the child is there.
    platform::ProcessGroup early;
    EXPECT_TRUE(early.Signal(SIGKILL));
    const ExitStatus killed = RunProcess(
        {"bash", "-c", "sleep 30"}, [](std::string_view) {}, &early);
    EXPECT_EQ(killed.kind, ExitStatus::Kind::Signaled);
    EXPECT_EQ(killed.signal, SIGKILL);
}

// A child that left the group for a session of its own escapes the group's signals but not the
// output it holds: signalling the output's holders ends it, and with it the run.
TEST(ProcessGroup, OutputHoldersOutsideTheGroupAreSignalled) {
    platform::ProcessGroup group;
    int signalled = 0;
    const ExitStatus status = RunProcess(
        {"bash", "-c", "setsid sleep 300 & echo started"},
        [&](std::string_view) { signalled += group.SignalOutputHolders(SIGKILL); }, &group);
    // The script itself holds the output too, and may be killed with the child if it has not
    // ended yet: either way the run is over, which it could not be while the child held on.
    EXPECT_TRUE(status.Success() ||
                (status.kind == ExitStatus::Kind::Signaled && status.signal == SIGKILL));
    EXPECT_GE(signalled, 1);
    EXPECT_EQ(group.SignalOutputHolders(SIGKILL), 0);
}

// The server ignores SIGPIPE and its threads may block signals; a child must start clean.
TEST(ProcessInheritance, ChildStartsWithDefaultSignalsAndEmptyMask) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    struct sigaction old_hup {};
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &old_hup), 0);
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    const Captured r = bash("exec grep -E '^Sig(Ign|Blk):' /proc/self/status");

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);

    EXPECT_EQ(splitLines(r.output),
              (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
}

TEST(ProcessInheritance, ChildHasOnlyStandardDescriptors) {
    // Descriptors opened without close-on-exec, as a careless library would.
    platform::UniqueFd leaked_file(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaked_file);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    platform::UniqueFd leaked_read(fds[0]);
    platform::UniqueFd leaked_write(fds[1]);
    platform::UniqueFd leaked_high(::fcntl(leaked_write.get(), F_DUPFD, 40));
    ASSERT_TRUE(leaked_high);

    // "; true" keeps bash from replacing itself with ls, so ls lists bash's descriptors.
    const Captured r = bash("ls -1 /proc/$$/fd; true");
    std::set<std::string> seen;
    for (const auto& fd : splitLines(r.output)) seen.insert(fd);

    // bash may keep 255 for itself.
    for (const auto& fd : seen) {
        EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "255") << fd;
    }
    EXPECT_TRUE(seen.count("0") && seen.count("1") && seen.count("2"));
    EXPECT_EQ(seen.count(std::to_string(leaked_high.get())), 0u) << r.output;
}

// The server raises its own limit for connections; scripts get the one it was started with.
TEST(ProcessInheritance, ChildGetsTheDescriptorLimitTheProcessStartedWith) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max < 1024) GTEST_SKIP() << "hard descriptor limit too low here";
    const rlimit started{1000, lim.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
    platform::RaiseDescriptorLimit();
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, lim.rlim_max);

    const Captured r = bash("ulimit -Sn; ulimit -Hn");
    const std::string hard =
        lim.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(lim.rlim_max);
    EXPECT_EQ(splitLines(r.output), (std::vector<std::string>{"1000", hard}));
}

TEST(ProcessStart, ArgumentWithANulRunsNothing) {
    std::filesystem::remove("nul-ran");
    const Captured r = run({"bash", "-c", std::string("touch nul-ran\0x", 14)});
    EXPECT_EQ(r.status.kind, ExitStatus::Kind::StartFailed);
    EXPECT_EQ(r.status.ErrorText(), "invalid argument");
    EXPECT_FALSE(std::filesystem::exists("nul-ran"));
}

TEST(ProcessReaping, NoZombieAfterAnyKindOfEnd) {
    bash("exit 0");
    bash("exit 7");
    bash("kill -KILL $$");
    bash("(sleep 0.2; echo gone) & exit 0");
    run({"no-such-program-for-process-test"});
    // A reader that gives up closes the pipe; the writer dies of SIGPIPE and is still reaped.
    EXPECT_THROW(
        RunProcess({"yes"}, [](std::string_view) { throw std::runtime_error("reader gave up"); }),
        std::runtime_error);
    EXPECT_EQ(zombieChildren(), std::vector<pid_t>{});
}

}  // namespace
