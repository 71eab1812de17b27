/*
 * Runs real shell commands through runs::Runner and checks the exit code, the output lines and the
 * log it leaves. The log goes to standard output, so LogCapture points that at a temporary file,
 * parseLog turns the text into Entry values, and the tests compare these with lists built by info
 * and error. The tests that run commands share the runner made by runner(), except one that builds
 * its own in a child process. A background run is refused while another is going, so a test that
 * starts one waits for its End entry and then for Busy to turn false.
 */
#include "runs/runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "installer/log.hpp"
#include "platform/sys/fd.hpp"
#include "runs/journal.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using testsupport::WaitUntil;

// One log line without its prefix and time. The time differs from run to run, so leaving it out
// lets whole logs be compared with ==.
struct Entry {
    std::string level;
    std::string service;
    std::string message;

    bool operator==(const Entry&) const = default;
};

// Makes failed comparisons readable. GoogleTest finds it by argument-dependent lookup, so it has
// to stay in the namespace of Entry.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << e.level << " | " << e.service << " | " << e.message;
}

// Removes the padding in front of a column; a string of blanks alone becomes empty.
std::string trimLeft(const std::string& s) {
    const auto first = s.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first);
}

// Log lines read "Installer | <time> | <level> | <service> | <message> ".
std::vector<Entry> parseLog(const std::string& text) {
    std::vector<Entry> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a line feed runs to the end of the text; start then passes the size
        // and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        std::vector<std::string> fields;
        std::size_t pos = 0;
        // Only the first four separators split the line, so a message such as "x | y" keeps its
        // own separator and stays whole.
        for (int i = 0; i < 4; ++i) {
            const auto sep = line.find(" | ", pos);
            if (sep == std::string::npos) break;
            fields.push_back(line.substr(pos, sep - pos));
            pos = sep + 3;
        }
        if (fields.size() != 4 || fields[0] != "Installer") {
            // Kept as an entry, not reported here: a failure report written while standard
            // output is captured would land in the log and be reported again, without end.
            entries.push_back({"?", "not a log line", line});
            continue;
        }
        // Takes off the single space that ends a log line; further blanks belong to the message.
        std::string message = line.substr(pos);
        if (!message.empty() && message.back() == ' ') message.pop_back();
        entries.push_back({trimLeft(fields[2]), trimLeft(fields[3]), message});
    }
    return entries;
}

// Sends standard output, where the log goes, to a temporary file for the fixture's life.
class LogCapture {
  public:
    LogCapture() {
        // Text already buffered belongs to the real output and must leave before the switch, or it
        // would turn up in the captured log.
        std::fflush(stdout);
        char path[] = "/tmp/runner_test_log_XXXXXX";
        // The name is unlinked as soon as the file is open: the file lives on through its
        // descriptors, and nothing stays in /tmp however the test ends.
        file_.reset(::mkostemp(path, O_CLOEXEC | O_APPEND));
        if (!file_) throw std::runtime_error("mkostemp failed");
        ::unlink(path);
        // Close-on-exec keeps this copy of the real output from the commands the tests spawn, and
        // the minimum of 3 keeps it off the standard descriptors.
        saved_.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
        ::dup2(file_.get(), STDOUT_FILENO);
    }
    ~LogCapture() {
        // Flushed while the file is still in place, so that buffered log text does not spill onto
        // the real output.
        std::fflush(stdout);
        ::dup2(saved_.get(), STDOUT_FILENO);
    }
    // A copy would put standard output back a second time, perhaps in the middle of another
    // capture.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Reads with pread at an offset of its own, which leaves the file offset shared with standard
    // output alone, so it can be called while a run is still logging. Text still held in stdio's
    // buffer is not seen.
    std::string Text() const {
        std::string text;
        char chunk[4096];
        off_t offset = 0;
        for (;;) {
            const ssize_t n = ::pread(file_.get(), chunk, sizeof chunk, offset);
            // The end of the file and a read error both end the loop with what was read so far.
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            offset += n;
        }
        return text;
    }
    std::vector<Entry> Entries() const { return parseLog(Text()); }

    // Entries from the first one equal to `from` on.
    std::vector<Entry> EntriesFrom(const Entry& from) const {
        auto all = Entries();
        // Without a match this is end(), and the result is an empty list. One test relies on that
        // to show that a run never began.
        auto it = std::find(all.begin(), all.end(), from);
        return std::vector<Entry>(it, all.end());
    }

  private:
    platform::UniqueFd file_;
    // The real standard output, kept for the destructor to put back.
    platform::UniqueFd saved_;
};

// A command line as the log shows it: its NULs escaped.
std::string asLogged(const std::string& text) {
    // For example, the 8 bytes of "echo a", a NUL and "b" become the 11 characters echo a\x00b.
    std::string out;
    for (char c : text) {
        if (c == '\0') {
            out += "\\x00";
        } else {
            out += c;
        }
    }
    return out;
}

Entry info(const std::string& service, const std::string& message) {
    return {"INFO", service, message};
}
Entry error(const std::string& service, const std::string& message) {
    return {"ERROR", service, message};
}

// A new folder under /tmp that is removed with its contents when the object goes, so anything
// using the folder must go first.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/runner_test_XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// A file that cannot be opened reads as empty, so a polling test may call this before the file
// exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const installer::DaemonLog daemonLog;

// The runner the tests share, with its journal in a folder of its own and the built daemon as
// the keeper of its background runs.
runs::Runner& runner() {
    // Statics in a function are built on the first call, in this order, and destroyed in reverse:
    // the runner goes before the journal it uses, and the folder goes last.
    static TempDir dir;
    static runs::Journal journal(dir.path().string(), daemonLog);
    // The comma expression makes Load part of a static's initialisation, so it runs once, after
    // the journal is built and before the runner gets it.
    static const bool loaded = (journal.Load(), true);
    static runs::Runner shared(journal, daemonLog, {.keeperExe = INSTALLER_SERVER_BIN});
    (void)loaded;
    return shared;
}

TEST(FormatBuffer, SplitsLinesKeepsAnUnfinishedLastPieceAndLogsEach) {
    struct Case {
        const char* name;
        std::string buf;
        Lines lines;
        Lines logged = {};  // where the log shows them otherwise
    };
    // Carriage returns are dropped wherever they stand, while empty lines are kept. So
    // "a\rb\r\r\n" gives "ab", and "\n\r\nx\n\n" gives two empty lines, x and one more empty line.
    // A last piece made of carriage returns alone gives no line.
    const Case cases[] = {
        {"empty", "", {}},
        {"plain lines", "a\nb\n", {"a", "b"}},
        {"CR LF line ends", "a\r\nb\r\n", {"a", "b"}},
        {"CR inside a line", "a\rb\r\r\n", {"ab"}},
        {"empty lines stay", "\n\r\nx\n\n", {"", "", "x", ""}},
        {"unfinished last piece kept", "a\nlast", {"a", "last"}},
        {"unfinished last piece with CR", "a\nla\rst\r", {"a", "last"}},
        {"only CRs left at the end", "a\n\r\r", {"a"}},
        {"only an unfinished piece", "solo", {"solo"}},
        {"invalid UTF-8 passes through, logged as escapes",
         "\xff\xfe\n",
         {"\xff\xfe"},
         {"\\xff\\xfe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // formatBuffer empties the buffer it is given, which is checked below, so it works on a
        // copy of the constant case.
        std::string buf = c.buf;
        std::vector<Entry> logged;
        Lines lines;
        {
            LogCapture log;
            lines = runs::formatBuffer(buf, daemonLog).ToVector();
            logged = log.Entries();
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(buf, "");
        std::vector<Entry> expected;
        // An empty logged list means the log shows the lines unchanged. Only the invalid UTF-8
        // case differs: its raw bytes are returned, but written as \xff\xfe in the log.
        for (const auto& line : c.logged.empty() ? c.lines : c.logged) {
            expected.push_back(info("ExecOutput", line));
        }
        EXPECT_EQ(logged, expected);
    }
}

// One command with all that should come of it. The code is the exit status, or -1 when bash is
// killed by a signal or cannot be started.
struct ShellCase {
    const char* name;
    std::string cmd;
    int code;
    Lines lines;
    std::string error_text;  // empty when the run succeeds
};

// Begin, the ERROR entry if any, the output lines, End: in that order.
std::vector<Entry> expectedExecLog(const ShellCase& c) {
    const std::string operation = asLogged("bash -c " + c.cmd);
    std::vector<Entry> log{info("ExecShell-Begin", operation)};
    if (!c.error_text.empty()) log.push_back(error("ExecShell", operation + " | " + c.error_text));
    for (const auto& line : c.lines) log.push_back(info("ExecOutput", line));
    log.push_back(info("ExecShell-End", operation));
    return log;
}

// Compares the whole captured log and not just parts of it, so an extra entry fails the case as
// surely as a missing one.
void expectShellRun(const ShellCase& c) {
    SCOPED_TRACE(c.name);
    runs::ExecResult result;
    std::vector<Entry> logged;
    {
        // The capture ends with this block, before the checks, so that their failure reports reach
        // the real output.
        LogCapture log;
        result = runner().ExecShell(c.cmd);
        logged = log.Entries();
    }
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.lines, c.lines);
    EXPECT_EQ(logged, expectedExecLog(c));
}

TEST(ExecShellRun, ReturnsCodeAndLinesAndLogsTheRun) {
    // $$ is the pid of bash itself, so the kill cases end the shell and not a child of it. The
    // stderr case expects 1 to 4 in the order written, which holds only if both outputs go to the
    // same place.
    const ShellCase cases[] = {
        {"two lines", "echo a; echo b", 0, {"a", "b"}, ""},
        {"no output", "true", 0, {}, ""},
        {"CR LF", "printf 'a\\r\\nb\\r\\n'", 0, {"a", "b"}, ""},
        {"CR inside a line", "printf 'a\\rb\\n'", 0, {"ab"}, ""},
        {"no final line end", "printf 'a\\nlast'", 0, {"a", "last"}, ""},
        {"only CRs at the end", "printf 'a\\n\\r\\r'", 0, {"a"}, ""},
        {"stderr interleaved",
         "echo 1; echo 2 >&2; echo 3; echo 4 >&2",
         0,
         {"1", "2", "3", "4"},
         ""},
        {"message with separators", "echo 'x | y'", 0, {"x | y"}, ""},
        {"exit 3", "echo out; echo err >&2; exit 3", 3, {"out", "err"}, "exit status 3"},
        {"killed by a signal", "echo before; kill -KILL $$", -1, {"before"}, "signal: killed"},
        {"terminated", "kill -TERM $$", -1, {}, "signal: terminated"},
        {"command not found",
         "no-such-command-for-exec-test",
         127,
         {"bash: line 1: no-such-command-for-exec-test: command not found"},
         "exit status 127"},
        {"NUL cannot reach an argument, so nothing runs",
         std::string("touch ran\0-not", 15),
         -1,
         {},
         "invalid argument"},
    };
    // The command would create this file in the working directory. One left from before would fail
    // the check below although nothing had run.
    std::filesystem::remove("ran");
    for (const auto& c : cases) expectShellRun(c);
    EXPECT_FALSE(std::filesystem::exists("ran"));
}

// The subshell inherits the output and outlives bash by about half a second. ExecShell must
// therefore read until the last writer has closed the pipe; returning when bash exits would lose
// "late".
TEST(ExecShellRun, WaitsForABackgroundProcessHoldingItsOutput) {
    expectShellRun(
        {"late writer", "(sleep 0.5; echo late) & echo early", 0, {"early", "late"}, ""});
}

TEST(ExecShellRun, BashMissingFromPathFailsToStart) {
    TempDir empty;
    // Copied into a string, because setenv may invalidate what getenv returned. PATH belongs to
    // the whole process, so it has to be put back for the tests that follow.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", empty.path().c_str(), 1);
    ShellCase c{
        "no bash", "echo never", -1, {}, "exec: \"bash\": executable file not found in $PATH"};
    expectShellRun(c);
    ::setenv("PATH", saved.c_str(), 1);
}

// Two runs that start together: the long one's child must not keep the short one's pipe, which
// is open in the server while the short one is being spawned.
TEST(ExecShellConcurrency, LongRunStartedAlongsideDoesNotHoldAnUnrelatedRunsOutput) {
    TempDir dir;
    LogCapture log;
    // Whether the two spawns overlap is a matter of timing, so one round could pass by luck.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const std::string pid_file = dir / ("long-" + std::to_string(round));
        // The pid is written to a .tmp file and moved into place, so the final name never shows a
        // half-written number. The exec keeps the pid, so the kill below hits the sleep itself and
        // leaves no child holding the pipe.
        std::string long_cmd = "echo $$ > ";
        long_cmd.append(pid_file).append(".tmp; mv ").append(pid_file).append(".tmp ");
        long_cmd.append(pid_file).append("; exec sleep 60");
        // Neither run starts before both threads are here, which brings the two spawns as close
        // together as possible.
        std::latch start(2);
        auto long_run = std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            return runner().ExecShell(long_cmd);
        });
        auto short_run = std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            return runner().ExecShell("echo short-done");
        });
        // Ten seconds is ample for an echo and far below the 60 of the sleep, so a short run whose
        // pipe is held by the long one shows as a timeout.
        const bool short_ended = short_run.wait_for(10s) == std::future_status::ready;
        const bool long_started = WaitUntil([&] { return std::filesystem::exists(pid_file); });
        const bool long_still_running = long_run.wait_for(0s) != std::future_status::ready;
        // Killed before any assertion: a failed ASSERT leaves the function, and the destructor of
        // a future from std::async waits for its task, here up to a minute.
        if (long_started) ::kill(std::stoi(readFile(pid_file)), SIGKILL);
        ASSERT_TRUE(long_started);
        const runs::ExecResult long_result = long_run.get();

        ASSERT_TRUE(short_ended);
        EXPECT_TRUE(long_still_running);
        EXPECT_EQ(short_run.get().lines, Lines{"short-done"});
        EXPECT_EQ(long_result.code, -1);
    }
}

TEST(StartServerIdExecRun, LogsFailureWithWholeOutputAndSuccessQuietly) {
    LogCapture log;
    // The output is "sid-out", a line feed and "partial". The log entry shows it as
    // sid-outpartial, in one piece and without the line feed.
    const std::string failing = "echo sid-out; printf partial; exit 2";
    runner().StartServerIdExec(failing);
    EXPECT_EQ(
        log.Entries(),
        (std::vector<Entry>{
            info("StartServerIdExec", "bash -c " + failing),
            error("StartServerIdExec", "bash -c " + failing + " | sid-outpartial | exit status 2"),
        }));

    const std::string quiet = "echo discarded";
    runner().StartServerIdExec(quiet);
    // The same capture still holds the failed run, so the comparison starts at this run's own
    // entry. Nothing may follow it: on success neither the output nor an end is logged.
    EXPECT_EQ(log.EntriesFrom(info("StartServerIdExec", "bash -c " + quiet)),
              std::vector<Entry>{info("StartServerIdExec", "bash -c " + quiet)});
}

// EXPECT_EXIT runs its block in a child process, which builds a journal and a runner of its own.
// The child exits with 0 only if the script was called and the log is as expected. It reports both
// results on stderr, because its standard output is being captured.
TEST(StartServerIdExecRun, AsyncRunsTheScriptInTheWorkingDirectory) {
    TempDir dir;
    {
        std::ofstream script(dir / "service.sh");
        // The script records its first argument in the folder it runs in, which proves both the
        // argument and the working directory.
        script << "echo \"$1\" > called\n";
    }
    // bash starts the script by its path, ./service.sh, so the file needs execute permission. It
    // can do without a #! line, since bash then runs the file itself.
    std::filesystem::permissions(dir / "service.sh", std::filesystem::perms::owner_all);
    // The working directory belongs to the whole process: only a child of its own changes it.
    EXPECT_EXIT(
        {
            std::filesystem::current_path(dir.path());
            LogCapture log;
            TempDir state;
            runs::Journal journal(state.path().string(), daemonLog);
            journal.Load();
            runs::Runner own(journal, daemonLog, {.keeperExe = INSTALLER_SERVER_BIN});
            own.AsyncStartServerIdExec();
            const bool called =
                WaitUntil([&] { return readFile(dir / "called") == "startServerIdExec\n"; });
            const bool logged =
                log.Entries() == std::vector<Entry>{info("StartServerIdExec",
                                                         "bash -c ./service.sh startServerIdExec")};
            std::fprintf(stderr, "called %d, logged %d\n", called, logged);
            std::_Exit(called && logged ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "called 1, logged 1");
}

// The output query's lines, decoded from the JSON items it shares.
Lines asyncOutput() {
    // The pieces bring their own commas, so joining them and adding the brackets makes a JSON
    // array. No pieces give "[]", an empty list.
    const runs::OutputItems items = runner().Output();
    std::string json = "[";
    for (const auto piece : items.pieces) json += piece;
    json += "]";
    return nlohmann::json::parse(json).get<Lines>();
}

// The tests share one runner: each waits for its runs to end and swap.
class BackgroundRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(WaitUntil([] { return !runner().Busy(); }));
    }

    // Looks for the End entry in the log, with the command as it stands, so it suits commands
    // without a NUL. The runner may still be busy for a moment after that entry, so callers wait
    // for Busy as well before they start another run.
    bool waitForEnd(const std::string& cmd) {
        return WaitUntil([&] {
            const auto entries = log_.Entries();
            return std::find(entries.begin(), entries.end(),
                             info("AsyncExecShell-End", "bash -c " + cmd)) != entries.end();
        });
    }

    // The run's entries from its Begin through its End.
    std::vector<Entry> runLog(const std::string& cmd) {
        const std::string operation = asLogged("bash -c " + cmd);
        auto entries = log_.EntriesFrom(info("AsyncExecShell-Begin", operation));
        const auto end =
            std::find(entries.begin(), entries.end(), info("AsyncExecShell-End", operation));
        // Cuts off whatever was logged after this run. If the End entry is missing, everything is
        // kept and the comparison shows what came instead.
        if (end != entries.end()) entries.erase(end + 1, entries.end());
        return entries;
    }

    // Part of the fixture, because a background run goes on logging after the call that started it
    // has returned.
    LogCapture log_;
};

TEST_F(BackgroundRun, OutputGrowsWhileRunningAndIsKeptAfterTheEnd) {
    const std::string cmd = "for i in 1 2 3 4; do echo grow$i; sleep 0.3; done";
    const Lines all{"grow1", "grow2", "grow3", "grow4"};
    ASSERT_TRUE(runner().AsyncExecShell(cmd).has_value());

    bool saw_partial = false;
    bool busy_while_partial = true;
    // An empty list is not counted as a prefix, so output that has not begun yet does not pass for
    // partial output.
    const auto is_prefix = [&](const Lines& lines) {
        return !lines.empty() && lines.size() <= all.size() &&
               std::equal(lines.begin(), lines.end(), all.begin());
    };
    ASSERT_TRUE(WaitUntil([&] {
        const Lines now = asyncOutput();
        if (is_prefix(now) && now.size() < all.size()) {
            saw_partial = true;
            // Busy is read after the output. That is sound because a partial list means at least
            // one more line and one more sleep are to come.
            busy_while_partial = busy_while_partial && runner().Busy();
        }
        return is_prefix(now) && now.size() == all.size();
    }));
    EXPECT_TRUE(saw_partial);
    EXPECT_TRUE(busy_while_partial);

    ASSERT_TRUE(waitForEnd(cmd));
    EXPECT_TRUE(WaitUntil([&] { return !runner().Busy(); }));
    EXPECT_EQ(asyncOutput(), all);

    std::vector<Entry> expected{info("AsyncExecShell-Begin", "bash -c " + cmd)};
    for (const auto& line : all) expected.push_back(info("ExecOutput", line));
    expected.push_back(info("AsyncExecShell-End", "bash -c " + cmd));
    EXPECT_EQ(runLog(cmd), expected);
}

TEST_F(BackgroundRun, EndsSwapTheRunsLinesIntoTheLastList) {
    struct Case {
        const char* name;
        std::string cmd;
        Lines lines;
        std::string error_text;
    };
    // The sleeps make the pieces arrive apart: "two" has to wait for "pieces\n" and become the one
    // line "twopieces", while "no-end" becomes a line only when the run ends.
    const Case cases[] = {
        {"line in two pieces and an unfinished last piece",
         "printf 'two'; sleep 0.3; printf 'pieces\\n'; sleep 0.3; printf 'no-end'",
         {"twopieces", "no-end"},
         ""},
        {"only CRs after the last line", "echo crtail; printf '\\r\\r'", {"crtail"}, ""},
        {"prints nothing", "sleep 0.3", {}, ""},
        {"exit status", "echo before-fail; exit 3", {"before-fail"}, "exit status 3"},
        {"killed", "echo doomed; kill -KILL $$", {"doomed"}, "signal: killed"},
        {"command not found",
         "no-such-command-in-background",
         {"bash: line 1: no-such-command-in-background: command not found"},
         "exit status 127"},
        {"NUL in the command line cannot start",
         std::string("echo a\0b", 8),
         {},
         "invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string operation = asLogged("bash -c " + c.cmd);
        // The start is accepted even for the command with a NUL, which cannot run. That failure
        // shows up as an ERROR entry and not in the returned value.
        ASSERT_TRUE(runner().AsyncExecShell(c.cmd).has_value());
        // Busy from the start until the swap, printed or not.
        bool always_busy = true;
        ASSERT_TRUE(WaitUntil([&] {
            // Read before the log: free then means the End entry is already there.
            const bool busy = runner().Busy();
            const auto entries = log_.Entries();
            const bool ended = std::find(entries.begin(), entries.end(),
                                         info("AsyncExecShell-End", operation)) != entries.end();
            always_busy = always_busy && (busy || ended);
            return ended;
        }));
        EXPECT_TRUE(always_busy);
        ASSERT_TRUE(WaitUntil([&] { return !runner().Busy(); }));
        EXPECT_EQ(asyncOutput(), c.lines);

        const std::vector<Entry> logged = runLog(c.cmd);
        ASSERT_GE(logged.size(), 2u);
        EXPECT_EQ(logged.front(), info("AsyncExecShell-Begin", operation));
        EXPECT_EQ(logged.back(), info("AsyncExecShell-End", operation));
        Lines output_lines;
        std::vector<Entry> errors;
        // Output and errors are checked apart, because the text of the ERROR entry is not fixed
        // and the log cannot be compared whole.
        for (const auto& e : logged) {
            if (e.service == "ExecOutput") output_lines.push_back(e.message);
            if (e.level == "ERROR") errors.push_back(e);
        }
        EXPECT_EQ(output_lines, c.lines);
        if (c.error_text.empty()) {
            EXPECT_EQ(errors, std::vector<Entry>{});
        } else {
            ASSERT_EQ(errors.size(), 1u);
            // The middle part is whatever the poller had not taken yet: timing decides.
            EXPECT_EQ(errors[0].service, "AsyncExecShell");
            // With position 0, rfind can match only at the very start, so this tests for a prefix.
            EXPECT_EQ(errors[0].message.rfind(operation + " | ", 0), 0u) << errors[0].message;
            const std::string tail = " | " + c.error_text;
            EXPECT_TRUE(errors[0].message.ends_with(tail)) << errors[0].message;
        }
    }
}

TEST_F(BackgroundRun, RunStartedWhileOneIsGoingIsRefusedUntilTheSwap) {
    const std::string silent = "sleep 0.5";
    const std::string next = "echo next";
    ASSERT_TRUE(runner().AsyncExecShell(silent).has_value());
    EXPECT_FALSE(runner().AsyncExecShell(next).has_value());
    ASSERT_TRUE(waitForEnd(silent));
    ASSERT_TRUE(WaitUntil([] { return !runner().Busy(); }));
    // Looked up after the first run has ended and the runner is free, when a start that had been
    // queued could have shown itself. No Begin entry means it was dropped.
    EXPECT_EQ(log_.EntriesFrom(info("AsyncExecShell-Begin", "bash -c " + next)),
              std::vector<Entry>{});

    ASSERT_TRUE(runner().AsyncExecShell(next).has_value());
    ASSERT_TRUE(waitForEnd(next));
    ASSERT_TRUE(WaitUntil([] { return !runner().Busy(); }));
    EXPECT_EQ(asyncOutput(), Lines{"next"});
}

TEST_F(BackgroundRun, BurstOfStartsFromManyThreadsStartsExactlyOneRun) {
    // The run has to outlast the burst: if it ended before the last thread asked, a second start
    // would rightly be accepted and the count would be 2.
    const std::string cmd = "sleep 0.2";
    constexpr int kThreads = 12;
    std::atomic<int> started = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            if (runner().AsyncExecShell(cmd).has_value()) ++started;
        });
    }
    for (auto& t : threads) t.join();
    // Holds only if testing for a running command and claiming the runner are one step; otherwise
    // two threads could both find it free.
    EXPECT_EQ(started.load(), 1);
    ASSERT_TRUE(waitForEnd(cmd));
    ASSERT_TRUE(WaitUntil([] { return !runner().Busy(); }));
    const auto entries = log_.Entries();
    // The log has to agree with the return values: a refused start must not have launched anything
    // either.
    EXPECT_EQ(
        std::count(entries.begin(), entries.end(), info("AsyncExecShell-Begin", "bash -c " + cmd)),
        1);
}

}  // namespace
