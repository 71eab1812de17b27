#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/process.hpp"
#include "runs/live_run.hpp"
#include "runs/log.hpp"
#include "runs/record.hpp"
#include "runs/run_feed.hpp"
#include "runs/stopper.hpp"

namespace runs {

// Every run's record, in a journal of JSON lines beside the stage file, and its output, in a
// file of its own in a folder beside it. Bounded: the newest kKeptRecords records, the output of
// the newest kKeptOutputs runs.
class Journal {
  public:
    // Keeps records in dir/installer.runs and outputs in dir/installer.runs.d/.
    // Problems with the journal go to log, which outlives the journal.
    Journal(const std::string& dir, const Log& log);

    // Reads the journal; torn or unreadable lines are skipped with a warning in the log.
    void Load();

    // Records a run that starts now and makes its (empty) output file.
    std::shared_ptr<LiveRun> Begin(std::string kind, RunOrigin origin,
                                   std::vector<std::string> words, std::string command,
                                   std::optional<std::int64_t> timeLimitMs = std::nullopt);
    // Records how the run ended, with its output's counts: stopped says whether it was cancelled
    // or reached its time limit.
    void End(LiveRun& run, const platform::ExitStatus& status, bool outputCut = false,
             StopCause stopped = StopCause::None);
    // Notes who asked for a run to be cancelled, beside its output, so that a restarted daemon
    // still knows it when the run ends; false when it cannot be noted.
    bool NoteCancel(const std::string& id, const std::string& client);
    // Forgets a cancel noted for a run that could not be asked to stop.
    void ForgetCancel(const std::string& id);
    // Records a run whose end cannot be known.
    void Lose(LiveRun& run, std::string reason);
    // Records a run's keeper process.
    void SetKeeper(LiveRun& run, pid_t keeper);

    std::optional<RunRecord> Get(const std::string& id) const;
    // The JSON of the record Get gives, as ListJson gives it; null when there is none.
    std::shared_ptr<const std::string> GetJson(const std::string& id) const;
    std::shared_ptr<LiveRun> Live(const std::string& id) const;
    // Newest first: at most limit records older than the run before (when given) whose action
    // is action (when given).
    std::vector<RunRecord> List(std::size_t limit, const std::string& before,
                                const std::string& action) const;
    // The JSON of the records List gives, made once for each change of a record and shared,
    // so that a list of many records encodes none anew and copies none under the lock.
    std::vector<std::shared_ptr<const std::string>> ListJson(std::size_t limit,
                                                             const std::string& before,
                                                             const std::string& action) const;
    // Calls visit with each of the newest limit records, newest first, under the journal's lock:
    // for summaries that must not copy every record. visit must not call the journal.
    void VisitNewest(std::size_t limit, const std::function<void(const RunRecord&)>& visit) const;
    // Records still running according to the journal, as found by Load.
    std::vector<RunRecord> Unfinished() const;
    // A live handle for a run found unfinished at load, to follow it again.
    std::shared_ptr<LiveRun> Resume(const RunRecord& record);

    std::string OutputPath(const std::string& id) const;
    std::string ExitPath(const std::string& id) const;
    std::string CancelPath(const std::string& id) const;
    // Exit files are read from dir instead of beside the outputs: a folder that a root runner's
    // keepers write and the daemon cannot.
    void UseExitDir(std::string dir) { exitDir_ = std::move(dir); }
    const std::string& OutputDir() const { return outputDir_; }
    // Every new run and every run's end, as they happen.
    RunFeed& Feed() const { return feed_; }

  private:
    std::string newId();
    // Appends a record's JSON as a line of the journal.
    void append(const std::string& json);
    // Calls each with the records List selects, newest first, under the lock, and with the live
    // run of each that still runs (or null).
    template <class Each>
    void select(std::size_t limit, const std::string& before, const std::string& action,
                Each&& each) const;
    void finish(LiveRun& run);
    void prune();
    void compact();
    void logError(std::string message) const;

    const Log& log_;
    mutable std::mutex mu_;
    std::string journalPath_;
    std::string outputDir_;
    std::string exitDir_;                           // empty: beside the outputs
    std::map<std::string, EncodedRecord> records_;  // by id, so oldest first
    std::map<std::string, std::shared_ptr<LiveRun>> live_;
    std::size_t journalLines_ = 0;
    std::uint64_t journalBytes_ = 0;
    std::uint64_t lastId_ = 0;
    mutable RunFeed feed_;
};
// Counts the lines and bytes of an output file, as the lists would hold them.
struct OutputCounts {
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
};
OutputCounts CountOutput(const std::string& path);
}  // namespace runs
