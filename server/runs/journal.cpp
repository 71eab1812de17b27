/*
 * Keeps the history of runs in memory, ordered by id, and backs it with a file of JSON lines to
 * which a run's whole record is appended at its start, when its keeper is set and at its end. Load
 * rebuilds the history, with the last line of an id winning. Begin creates a live run, and End or
 * Lose settles its outcome and passes it to finish, which stores and publishes it. compact and
 * prune bound the file, the records and the kept outputs. mu_ guards the shared maps and counters;
 * where a run's own lock is also needed, mu_ is taken first.
 */
#include "runs/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "platform/sys/fd.hpp"
#include "platform/sys/random.hpp"
#include "platform/sys/sys_error.hpp"
#include "platform/text/duration.hpp"
#include "platform/text/utf8.hpp"

namespace runs {
namespace {

// The journal's newest part: all of it within its bound, otherwise (as a journal written before
// the bound existed may be) its last kMaxJournalBytes from a line start.
std::string readJournal(const std::string& path, bool& cut) {
    std::string content;
    cut = false;
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return content;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // An append can take the file one record past kMaxJournalBytes before it is compacted, so only
    // a larger file is read in part.
    if (size > kMaxJournalBytes + kMaxRecordJsonBytes) {
        cut = true;
        ::lseek(fd.get(), static_cast<off_t>(size - kMaxJournalBytes), SEEK_SET);
        // A read that fails keeps what came before it: the records that can be had.
        static_cast<void>(platform::ReadAll(fd.get(), content));
        // The seek may land inside a line, so everything up to the first line feed is dropped;
        // without one, nothing usable was read.
        const auto start = content.find('\n');
        content.erase(0, start == std::string::npos ? content.size() : start + 1);
        return content;
    }
    static_cast<void>(platform::ReadAll(fd.get(), content));
    return content;
}

// Cuts an ended run's output file over the bound to its head and tail, each starting at a line,
// with a marker line between, so that a flood costs the disk a bounded amount.
void cutOutput(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) <= kMaxOutputFileBytes) {
        return;
    }
    const platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // The two halves leave 8192 bytes free for the marker, so the result stays within the bound
    // and is not cut again.
    const std::uint64_t half = kMaxOutputFileBytes / 2 - 4096;
    const auto readAt = [&in](std::uint64_t at, std::uint64_t n) {
        std::string out(n, '\0');
        // A short or failed read only makes the piece smaller; the marker counts from the sizes
        // really kept.
        const ssize_t got = ::pread(in.get(), out.data(), n, static_cast<off_t>(at));
        out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return out;
    };
    std::string head = readAt(0, half);
    // A piece without a line feed is kept whole, cut wherever its edge falls.
    if (const auto end = head.rfind('\n'); end != std::string::npos) head.resize(end + 1);
    std::string tail = readAt(size - half, half);
    if (const auto start = tail.find('\n'); start != std::string::npos) tail.erase(0, start + 1);
    const std::string marker = "[... " + std::to_string(size - head.size() - tail.size()) +
                               " bytes of output not kept ...]\n";
    // The new text is built beside the old file and renamed over it, so a reader who opens the
    // path finds either version complete, and a failure leaves the original in place.
    const std::string tmp = path + ".tmp";
    const platform::UniqueFd out(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out || !platform::WriteAll(out.get(), head) || !platform::WriteAll(out.get(), marker) ||
        !platform::WriteAll(out.get(), tail) || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
    }
}

}  // namespace

// Counts as LineSplitter does: each line feed ends a line, and an unfinished last piece counts
// only if it holds more than CRs. "a\nb\r" is two lines, "a\n\r" is one. A file that cannot be
// opened gives the default counts.
OutputCounts CountOutput(const std::string& path) {
    OutputCounts c;
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return c;
    char buf[65536];
    bool pieceHasText = false;  // the unfinished last piece holds more than CRs
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        c.bytes += static_cast<std::uint64_t>(n);
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                ++c.lines;
                pieceHasText = false;
            } else if (buf[i] != '\r') {
                pieceHasText = true;
            }
        }
    }
    if (pieceHasText) ++c.lines;
    return c;
}

// Only the paths are set here; Load creates the directory and reads the journal.
Journal::Journal(const std::string& dir, const Log& log)
    : log_(log), journalPath_(dir + "/installer.runs"), outputDir_(dir + "/installer.runs.d") {}

void Journal::logError(std::string message) const {
    log_.Write("RunRecords", std::move(message), Log::Level::Error);
}

std::string Journal::OutputPath(const std::string& id) const {
    return outputDir_ + "/" + id + ".out";
}

std::string Journal::CancelPath(const std::string& id) const {
    return outputDir_ + "/" + id + ".cancel";
}

bool Journal::NoteCancel(const std::string& id, const std::string& client) {
    // Cancels of one run at once share its temporary file: one at a time, or a rename finds the
    // file already renamed by another and the cancel is refused for nothing.
    static std::mutex notes;
    const std::lock_guard lock(notes);
    const std::string path = CancelPath(id);
    const std::string tmp = path + ".tmp";
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, and the cancel is
    // then refused.
    const platform::UniqueFd fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Held to the size of the buffer that End reads the note into.
    const std::string text = client.substr(0, kMaxRecordFieldBytes);
    // The rename makes the note appear under its final name only once it is fully written, so End
    // does not read half a name.
    if (!fd || !platform::WriteAll(fd.get(), text) || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

void Journal::ForgetCancel(const std::string& id) {
    ::unlink(CancelPath(id).c_str());
}

std::string Journal::ExitPath(const std::string& id) const {
    return (exitDir_.empty() ? outputDir_ : exitDir_) + "/" + id + ".exit";
}

namespace {

// One line of the journal as a record, or why it is skipped.
platform::Result<RunRecord> parseLine(std::string_view line, bool torn) {
    // A line without its line feed was not completely written, so it is refused even if it would
    // parse.
    if (torn) return platform::Fail("no line end");
    if (line.size() > kMaxRecordJsonBytes) return platform::Fail("over its bound");
    auto r = ParseRecord(line);
    // The id becomes part of file names and is read as a hexadecimal number in Load, so one of
    // another form must not get past here.
    if (r && !ValidRunId(r->id)) return platform::Fail("not a run id");
    return r;
}

}  // namespace

void Journal::Load() {
    // A directory left from an earlier start is fine; any other failure stops loading with an
    // exception.
    if (::mkdir(outputDir_.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("mkdir " + outputDir_ + ": " + platform::ErrnoText(errno));
    }
    bool cut = false;
    const std::string journal = readJournal(journalPath_, cut);
    std::lock_guard lock(mu_);
    if (cut) {
        logError("Reading only the newest " + std::to_string(kMaxJournalBytes) + " bytes of " +
                 journalPath_ + ", which is over its bound");
    }
    std::size_t at = 0;
    std::size_t lineNo = 0;
    while (at < journal.size()) {
        auto end = journal.find('\n', at);
        const bool torn = end == std::string::npos;
        if (torn) end = journal.size();
        const std::string_view line(journal.data() + at, end - at);
        // For a torn line this lands past the end of the text, which ends the loop.
        at = end + 1;
        ++lineNo;
        // Skipped lines count too, because the counters measure the file, not the records taken
        // from it.
        ++journalLines_;
        journalBytes_ += line.size() + 1;
        auto parsed = parseLine(line, torn);
        if (!parsed) {
            logError("Skipping line " + std::to_string(lineNo) + " of " + journalPath_ +
                     ", which cannot be read: " + parsed.error().text);
            continue;
        }
        RunRecord& r = *parsed;
        // Keeps the highest id seen, so that newId goes on above it even if the clock now reads
        // earlier.
        lastId_ = std::max<std::uint64_t>(lastId_, std::stoull(r.id, nullptr, 16));
        // The id is copied out before the record is moved. A later line replaces an earlier one of
        // the same id, so "running" followed by "succeeded" loads as "succeeded".
        std::string id = r.id;
        records_.insert_or_assign(std::move(id), EncodedRecord(std::move(r)));
    }
    // A torn last line must not glue itself to the next record appended.
    if (!journal.empty() && journal.back() != '\n') {
        const platform::UniqueFd fd(::open(journalPath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        // This line feed is already in journalBytes_, since the loop counted one for the torn line
        // as well.
        if (fd) static_cast<void>(platform::WriteAll(fd.get(), "\n"));
    }
    // After a partial read the counters cover only the part that was read, so the file is
    // rewritten whatever they say.
    if (cut || journalLines_ > kMaxJournalLines || journalBytes_ > kMaxJournalBytes) compact();
}

// The caller holds mu_, which guards lastId_ and records_.
std::string Journal::newId() {
    // Milliseconds, then a count within them that starts at random: sortable by time, unique
    // across restarts as long as the clock does not go back, and unique within one process.
    std::uint32_t noise = 0;
    // Never waits for the source at boot: a run must not hang on its id.
    if (!platform::FillRandom(&noise, sizeof noise, true)) noise = 0;
    // The random start uses 19 of the 20 low bits, which leaves at least 524288 further ids before
    // the count runs into the next millisecond.
    std::uint64_t id = (static_cast<std::uint64_t>(NowMs()) << 20) | (noise & 0x7ffff);
    // At the top of the range (a journal from a clock far ahead) the next id comes from the
    // clock again rather than wrapping to zero; it only has to differ from those kept.
    if (id <= lastId_ && lastId_ != UINT64_MAX) id = lastId_ + 1;
    const auto hex = [](std::uint64_t n) {
        char buf[17];
        // Padding to 16 digits makes the text order of ids their numeric order, which records_
        // needs for "oldest" and "newest" to mean anything.
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
        return std::string(buf);
    };
    while (records_.count(hex(id)) != 0) ++id;
    lastId_ = std::max(lastId_, id);
    return hex(id);
}

// The caller holds mu_. The file is opened for each line, since a descriptor kept open would go on
// writing to the old file after compact renames a new one into place.
void Journal::append(const std::string& json) {
    const std::string line = json + "\n";
    const platform::UniqueFd fd(
        ::open(journalPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    // The record stays in memory; the journal is best effort, like the log.
    if (!fd) {
        logError("Cannot write " + journalPath_ + ": " + platform::ErrnoText(errno));
        return;
    }
    if (const auto written = platform::WriteAll(fd.get(), line); !written) {
        logError("Cannot write " + journalPath_ + ": " + written.error().text);
        return;
    }
    // The counters move only once the line has been written in full.
    ++journalLines_;
    journalBytes_ += line.size();
    // compact may erase entries of records_, so callers hold their own pointer to the JSON and no
    // reference into the map.
    if (journalLines_ > kMaxJournalLines || journalBytes_ > kMaxJournalBytes) compact();
}

std::shared_ptr<LiveRun> Journal::Begin(std::string kind, RunOrigin origin,
                                        std::vector<std::string> words, std::string command,
                                        std::optional<std::int64_t> timeLimitMs) {
    std::unique_lock lock(mu_);
    RunRecord r;
    r.id = newId();
    r.kind = std::move(kind);
    r.origin = std::move(origin);
    r.words = std::move(words);
    r.command = std::move(command);
    r.startedMs = NowMs();
    r.state = "running";
    r.timeLimitMs = timeLimitMs;
    r = Bounded(std::move(r));
    const std::string path = OutputPath(r.id);
    // The output file exists, empty, from the start. If it cannot be created the run still goes
    // ahead, with its record saying that no output is kept.
    const platform::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) r.outputKept = false;
    // In memory first, so that a compaction the append makes keeps it.
    const auto json = (records_[r.id] = EncodedRecord(r)).Json();
    append(*json);
    auto live = std::make_shared<LiveRun>(r, path);
    live_[r.id] = live;
    // Under the lock, so that the feed numbers a run's start before its end.
    feed_.Append(r.origin.action, *json);
    // Released before the notification, so that whoever it wakes does not have to wait for mu_.
    lock.unlock();
    feed_.Notify();
    return live;
}

void Journal::SetKeeper(LiveRun& run, pid_t keeper) {
    std::lock_guard lock(mu_);
    std::shared_ptr<const std::string> json;
    {
        // Taken inside mu_; taking the two in the opposite order elsewhere could deadlock.
        std::lock_guard runLock(run.mu_);
        run.record_.Update([keeper](RunRecord& r) { r.keeper = keeper; });
        // Made once, for the run and the journal alike.
        json = run.record_.Json();
        records_[run.record_.Record().id] = run.record_;
    }
    // The run's lock is already released, so its readers do not wait for the disk, while mu_ still
    // keeps journal lines in order.
    append(*json);
}

// Called with neither lock held, as it takes both in turn. The outcome must already be in the
// run's record; this adds the end time and counts, then moves the run from live to ended.
void Journal::finish(LiveRun& run) {
    EncodedRecord ended;
    {
        std::lock_guard runLock(run.mu_);
        const std::int64_t endedMs = NowMs();
        // Counted before cutOutput shortens the file, so the record tells what the run really
        // printed.
        const OutputCounts counts = CountOutput(run.outputPath_);
        run.record_.Update([&](RunRecord& r) {
            r.endedMs = endedMs;
            r.lines = counts.lines;
            r.bytes = counts.bytes;
        });
        ended = run.record_;
    }
    // Made outside the locks, once, for the journal, its line and the feed.
    const auto json = ended.Json();
    // Refers to the local copy, so it stays valid even if the append or prune erases the map
    // entry.
    const RunRecord& r = ended.Record();
    cutOutput(run.outputPath_);
    // End has read the cancel note by now, so the file has served its purpose.
    ForgetCancel(r.id);
    {
        std::lock_guard lock(mu_);
        // Stored before the append, so that a compaction it sets off writes the ended record and
        // not the running one.
        records_[r.id] = ended;
        append(*json);
        // Only after the append, because compact spares the output files of live runs; but before
        // prune, which then treats this run as ended and may drop its output if enough newer runs
        // exist.
        live_.erase(r.id);
        prune();
        feed_.Append(r.origin.action, *json);
    }
    feed_.Notify();
    run.Changed();
}

void Journal::End(LiveRun& run, const platform::ExitStatus& status, bool outputCut,
                  StopCause stopped) {
    // The note is read before the run is locked and before finish deletes it. If it is missing or
    // empty, the reason is plain "cancelled".
    std::string cancelledBy;
    if (stopped == StopCause::Cancelled) {
        const std::string id = run.Record().id;
        const platform::UniqueFd fd(::open(CancelPath(id).c_str(), O_RDONLY | O_CLOEXEC));
        char buf[kMaxRecordFieldBytes];
        const ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf) : -1;
        if (n > 0) cancelledBy.assign(buf, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard runLock(run.mu_);
        run.record_.Update([&](RunRecord& r) {
            // Once set, the mark stays, even if this call reports no cut.
            r.outputCut = r.outputCut || outputCut;
            r.state = status.Success() ? "succeeded" : "failed";
            // The cause of a stop overrides the exit status: a run that timed out and then exited
            // with 0 is not "succeeded".
            if (stopped != StopCause::None) r.state = std::string(StopWord(stopped));
            if (stopped == StopCause::Cancelled) {
                r.reason = cancelledBy.empty() ? "cancelled" : "cancelled by " + cancelledBy;
            }
            if (stopped == StopCause::TimedOut) {
                // A limit of 90000 ms reads "time limit of 1m30s reached".
                r.reason =
                    "time limit of " +
                    platform::FormatDuration(std::chrono::milliseconds(r.timeLimitMs.value_or(0))) +
                    " reached";
            }
            // Recorded for a stopped run too, so its state and its exit code can be read side by
            // side.
            if (status.kind == platform::ExitStatus::Kind::Exited) r.exitCode = status.code;
            if (status.kind == platform::ExitStatus::Kind::Signaled) {
                r.signal = platform::SignalName(status.signal);
            }
            // Comes last, so the reason for a failed start replaces one set above.
            if (status.kind == platform::ExitStatus::Kind::StartFailed) r.reason = status.reason;
        });
    }
    finish(run);
}

// For a run whose outcome is unknown: it gets a reason but no exit code or signal, and then ends
// like the others. The lock is released before finish, which takes it again.
void Journal::Lose(LiveRun& run, std::string reason) {
    {
        std::lock_guard runLock(run.mu_);
        run.record_.Update([&reason](RunRecord& r) {
            r.state = "lost";
            r.reason = std::move(reason);
        });
    }
    finish(run);
}

// The caller holds mu_. Ids sort by age, so the first entry of records_ is the oldest.
void Journal::prune() {
    while (records_.size() > kKeptRecords) records_.erase(records_.begin());
    // Outputs of all but the newest runs go, except those still being written.
    std::set<std::string> keep;
    std::size_t n = 0;
    for (auto it = records_.rbegin(); it != records_.rend() && n < kKeptOutputs; ++it, ++n) {
        keep.insert(it->first);
    }
    // A live run may be older than the newest kKeptOutputs and is still writing to its file.
    for (const auto& [id, live] : live_) keep.insert(id);
    for (auto& [id, record] : records_) {
        if (keep.count(id) || !record.Record().outputKept) continue;
        ::unlink(OutputPath(id).c_str());
        ::unlink(ExitPath(id).c_str());
        // Stops later passes from removing the same files again. The change is made in memory and
        // reaches the journal with the next compaction.
        record.Update([](RunRecord& r) { r.outputKept = false; });
    }
}

// Rewrites the journal with the newest records that fit in half its byte bound, so that it
// passes a bound again only after as many appends.
void Journal::compact() {
    // The caller holds mu_. The walk goes from the newest record back, and oldest ends up at the
    // first record that is kept.
    std::string text;
    std::size_t kept = 0;
    auto oldest = records_.end();
    std::vector<std::string> lines;
    std::uint64_t bytes = 0;
    while (oldest != records_.begin() && kept < kKeptRecords) {
        std::string line = *std::prev(oldest)->second.Json() + "\n";
        // Stops at the first record that does not fit instead of skipping it, so what is kept has
        // no gaps.
        if (bytes + line.size() > kMaxJournalBytes / 2) break;
        bytes += line.size();
        lines.push_back(std::move(line));
        --oldest;
        ++kept;
    }
    text.reserve(bytes);
    // The lines were gathered newest first and are written in reverse, giving a file ordered from
    // the lowest id to the highest.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) text += *it;
    for (auto it = records_.begin(); it != oldest; ++it) {
        // Once its record is gone nothing here would lead to these files again, so they go with
        // it, except those of a live run.
        if (live_.count(it->first) || !it->second.Record().outputKept) continue;
        ::unlink(OutputPath(it->first).c_str());
        ::unlink(ExitPath(it->first).c_str());
    }
    records_.erase(records_.begin(), oldest);
    const std::string tmp = journalPath_ + ".tmp";
    const platform::Result<void> rewritten = [&]() -> platform::Result<void> {
        const platform::UniqueFd fd(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd) return platform::SystemFail(errno);
        if (auto written = platform::WriteAll(fd.get(), text); !written) return written;
        // The data is flushed before the rename, so that a crash cannot leave the journal's name
        // on a file whose content never reached the disk.
        if (::fsync(fd.get()) != 0 || ::rename(tmp.c_str(), journalPath_.c_str()) != 0) {
            return platform::SystemFail(errno);
        }
        return {};
    }();
    // On failure the old file is still in place with its old size, so the counters stay and the
    // next successful append over a bound tries again.
    if (rewritten) {
        journalLines_ = kept;
        journalBytes_ = bytes;
    } else {
        logError("Cannot rewrite " + journalPath_ + ": " + rewritten.error().text);
        ::unlink(tmp.c_str());
    }
}

// A live run is asked itself, since its copy in records_ can lag behind. The shared pointer keeps
// it alive while it is asked after mu_ is released.
std::optional<RunRecord> Journal::Get(const std::string& id) const {
    std::shared_ptr<LiveRun> live;
    {
        std::lock_guard lock(mu_);
        if (const auto it = live_.find(id); it != live_.end()) {
            live = it->second;
        } else if (const auto rit = records_.find(id); rit != records_.end()) {
            return rit->second.Record();
        } else {
            return std::nullopt;
        }
    }
    return live->Record();
}

// Follows the same path as Get but returns the encoded form; null means the id is unknown.
std::shared_ptr<const std::string> Journal::GetJson(const std::string& id) const {
    std::shared_ptr<LiveRun> live;
    {
        std::lock_guard lock(mu_);
        if (const auto it = live_.find(id); it != live_.end()) {
            live = it->second;
        } else if (const auto rit = records_.find(id); rit != records_.end()) {
            return rit->second.Json();
        } else {
            return nullptr;
        }
    }
    return live->Json();
}

// Null for a run that has ended as well as for an unknown id.
std::shared_ptr<LiveRun> Journal::Live(const std::string& id) const {
    std::lock_guard lock(mu_);
    const auto it = live_.find(id);
    return it == live_.end() ? nullptr : it->second;
}

template <class Each>
void Journal::select(std::size_t limit, const std::string& before, const std::string& action,
                     Each&& each) const {
    const std::shared_ptr<LiveRun> none;
    std::size_t selected = 0;
    // lower_bound finds the first id not below before, and the loop steps back ahead of reading,
    // so before itself is left out: with ids 1, 2 and 3, before 3 gives 2, then 1.
    auto it = before.empty() ? records_.end() : records_.lower_bound(before);
    while (it != records_.begin() && selected < limit) {
        --it;
        const RunRecord& r = it->second.Record();
        // Records of another action do not use up the limit.
        if (!action.empty() && r.origin.action != action) continue;
        // Ended records need no lookup among the live runs.
        const auto live = r.Ended() ? live_.end() : live_.find(it->first);
        each(it->second, live == live_.end() ? none : live->second);
        ++selected;
    }
}

std::vector<RunRecord> Journal::List(std::size_t limit, const std::string& before,
                                     const std::string& action) const {
    std::vector<RunRecord> out;
    // Positions in out whose live run is asked once mu_ is released, so that the two locks are not
    // held together.
    std::vector<std::pair<std::size_t, std::shared_ptr<LiveRun>>> live;
    {
        std::lock_guard lock(mu_);
        select(limit, before, action,
               [&](const EncodedRecord& r, const std::shared_ptr<LiveRun>& run) {
                   if (run) live.emplace_back(out.size(), run);
                   out.push_back(r.Record());
               });
    }
    // A running record's counts are those of its live run.
    for (const auto& [at, run] : live) out[at] = run->Record();
    return out;
}

std::vector<std::shared_ptr<const std::string>> Journal::ListJson(std::size_t limit,
                                                                  const std::string& before,
                                                                  const std::string& action) const {
    std::vector<std::shared_ptr<const std::string>> out;
    std::vector<std::pair<std::size_t, std::shared_ptr<LiveRun>>> live;
    {
        std::lock_guard lock(mu_);
        select(limit, before, action,
               [&](const EncodedRecord& r, const std::shared_ptr<LiveRun>& run) {
                   if (run) live.emplace_back(out.size(), run);
                   // The null holds the place of a live run, and the loop below fills it in.
                   out.push_back(run ? nullptr : r.Json());
               });
    }
    for (const auto& [at, run] : live) out[at] = run->Json();
    return out;
}

// visit runs with mu_ held, so it should be quick and not call back into the journal; the record
// it gets is only certain to be valid during that call.
void Journal::VisitNewest(std::size_t limit,
                          const std::function<void(const RunRecord&)>& visit) const {
    std::lock_guard lock(mu_);
    std::size_t seen = 0;
    for (auto it = records_.rbegin(); it != records_.rend() && seen < limit; ++it, ++seen) {
        visit(it->second.Record());
    }
}

std::vector<RunRecord> Journal::Unfinished() const {
    std::lock_guard lock(mu_);
    std::vector<RunRecord> out;
    for (const auto& [id, record] : records_) {
        // Neither ended nor live here, as for a record that Load read as still running. Resume
        // gives such a run its live object again, after which it is no longer listed.
        if (!record.Record().Ended() && !live_.count(id)) out.push_back(record.Record());
    }
    return out;
}

// Unlike Begin, this neither empties the output file nor appends a line: the run goes on under its
// old id and record.
std::shared_ptr<LiveRun> Journal::Resume(const RunRecord& record) {
    std::lock_guard lock(mu_);
    auto live = std::make_shared<LiveRun>(record, OutputPath(record.id));
    live_[record.id] = live;
    return live;
}

}  // namespace runs
