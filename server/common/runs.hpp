#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/process.hpp"

namespace common {

// Bounds of what the records keep on disk.
inline constexpr std::size_t kKeptRecords = 1000;
inline constexpr std::size_t kKeptOutputs = 50;
// An ended run's output file over this is cut to its head and tail with a marker line between.
inline constexpr std::uint64_t kMaxOutputFileBytes = std::uint64_t{64} << 20;
// A record keeps at most this much of the script's words (all together) and of the command line,
// each, markers included, so that no request value can make a record large.
inline constexpr std::size_t kMaxRecordWordsBytes = 4096;
inline constexpr std::size_t kMaxRecordCommandBytes = 4096;
inline constexpr std::size_t kMaxRecordWords = 64;
// The endpoint, the action and the client's addresses, each.
inline constexpr std::size_t kMaxRecordFieldBytes = 256;
// What ends a value a record keeps cut.
inline constexpr std::string_view kCutMarker = "[...]";
// A record's JSON is at most this long: every byte kept may take six to escape.
inline constexpr std::size_t kMaxRecordJsonBytes = std::size_t{64} << 10;
// The journal is compacted to the newest records once it passes either bound; compacted, it
// holds at most half the byte bound.
inline constexpr std::size_t kMaxJournalLines = 2 * kKeptRecords;
inline constexpr std::uint64_t kMaxJournalBytes = std::uint64_t{8} << 20;

// Who asked for a run, and for what.
struct RunOrigin {
    std::string endpoint;  // "/installer", "/firstinstaller"; empty for a side run
    std::string action;
    std::string client;        // the peer's address
    std::string forwardedFor;  // the address a trusted proxy forwarded for (ForwardedFor)
};

// The record of one run of the control script.
struct RunRecord {
    std::string id;
    std::string kind;  // "sync", "background" or "side"
    RunOrigin origin;
    std::vector<std::string> words;  // the script's arguments, cut to kMaxRecordWordsBytes
    std::string command;             // the command line given to bash -c, cut likewise
    std::uint64_t wordsBytes = 0;    // the words' whole length
    std::uint64_t commandBytes = 0;  // the command line's whole length
    bool truncated = false;          // some value was cut to its bound
    std::int64_t startedMs = 0;      // Unix time in milliseconds
    std::int64_t endedMs = 0;        // 0 while running
    std::string state;               // "running", "succeeded", "failed" or "lost"
    std::optional<int> exitCode;
    std::string signal;       // the signal's name, when one ended it
    std::string reason;       // why it failed to start, or was lost
    std::uint64_t lines = 0;  // complete lines so far while it runs
    std::uint64_t bytes = 0;
    bool outputKept = true;
    bool outputCut = false;  // a write of the output failed (a full disk, a file too large)
    pid_t keeper = 0;        // the keeper process of a background run

    bool Ended() const { return state != "running"; }
    // The record as a JSON object.
    std::string Json() const;
};

// A run in progress: its record and its output file, which readers follow as it grows.
class LiveRun {
  public:
    LiveRun(RunRecord record, std::string outputPath);

    const std::string& OutputPath() const { return outputPath_; }
    RunRecord Record() const;

    // Counts output written to the file, so that a running run's record shows it so far.
    void CountOutput(std::string_view chunk);
    // Notes that some output could not be written to the file.
    void CutOutput();
    // Tells followers that the output file has grown or the run has ended.
    void Changed();
    // Calls wake, on the thread that changes the run, each time it changes, for as long as the
    // handle returned is held.
    std::shared_ptr<void> OnChange(std::function<void()> wake);
    // Waits until the change count passes seen or the timeout; returns the count now.
    std::uint64_t WaitChange(std::uint64_t seen, std::chrono::milliseconds timeout) const;
    std::uint64_t ChangeCount() const;

  private:
    friend class RunStore;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::uint64_t changes_ = 0;
    std::vector<std::weak_ptr<std::function<void()>>> watchers_;
    RunRecord record_;
    std::string outputPath_;
};

// Every run's record, in a journal of JSON lines beside the stage file, and its output, in a
// file of its own in a folder beside it. Bounded: the newest kKeptRecords records, the output of
// the newest kKeptOutputs runs.
class RunStore {
  public:
    // Keeps records in dir/installer.runs and outputs in dir/installer.runs.d/.
    explicit RunStore(std::string dir);

    // Reads the journal; torn or unreadable lines are skipped with a warning in the log.
    void Load();

    // Records a run that starts now and makes its (empty) output file.
    std::shared_ptr<LiveRun> Begin(std::string kind, RunOrigin origin,
                                   std::vector<std::string> words, std::string command);
    // Records how the run ended, with its output's counts.
    void End(LiveRun& run, const platform::ExitStatus& status, bool outputCut = false);
    // Records a run whose end cannot be known.
    void Lose(LiveRun& run, std::string reason);
    // Records a run's keeper process.
    void SetKeeper(LiveRun& run, pid_t keeper);

    std::optional<RunRecord> Get(const std::string& id) const;
    std::shared_ptr<LiveRun> Live(const std::string& id) const;
    // Newest first: at most limit records older than the run before (when given) whose action
    // is action (when given).
    std::vector<RunRecord> List(std::size_t limit, const std::string& before,
                                const std::string& action) const;
    // Records still running according to the journal, as found by Load.
    std::vector<RunRecord> Unfinished() const;
    // A live handle for a run found unfinished at load, to follow it again.
    std::shared_ptr<LiveRun> Resume(const RunRecord& record);

    std::string OutputPath(const std::string& id) const;
    std::string ExitPath(const std::string& id) const;
    const std::string& OutputDir() const { return outputDir_; }

  private:
    std::string newId();
    void append(const RunRecord& record);
    void finish(LiveRun& run);
    void prune();
    void compact();

    mutable std::mutex mu_;
    std::string journalPath_;
    std::string outputDir_;
    std::map<std::string, RunRecord> records_;  // by id, so oldest first
    std::map<std::string, std::shared_ptr<LiveRun>> live_;
    std::size_t journalLines_ = 0;
    std::uint64_t journalBytes_ = 0;
    std::uint64_t lastId_ = 0;
};

// Who asked, as a record keeps it: the peer's address, and the address a trusted proxy
// forwarded for as ForwardedFor judged it, never the header as it came.
RunOrigin OriginOf(std::string endpoint, std::string action, const std::string& remoteAddr,
                   const std::string& forwardedFor);

// The record as kept: words, command line and request values cut to their bounds, with the
// whole lengths of the words and the command line.
RunRecord Bounded(RunRecord record);

// Whether id is one this store gives: 16 lower-case hexadecimal digits.
bool ValidRunId(std::string_view id);

// Counts the lines and bytes of an output file, as the lists would hold them.
struct OutputCounts {
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
};
OutputCounts CountOutput(const std::string& path);

// Unix time in milliseconds as RFC 3339 UTC with milliseconds.
std::string Rfc3339(std::int64_t ms);

}  // namespace common
