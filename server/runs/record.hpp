#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sys/result.hpp"

namespace runs {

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
    // "running", "succeeded", "failed", "cancelled", "timed_out" or "lost"
    std::string state;
    std::optional<int> exitCode;
    std::string signal;       // the signal's name, when one ended it
    std::string reason;       // why it failed to start, or was lost
    std::uint64_t lines = 0;  // complete lines so far while it runs
    std::uint64_t bytes = 0;
    bool outputKept = true;
    bool outputCut = false;  // a write of the output failed (a full disk, a file too large)
    pid_t keeper = 0;        // the keeper process of a background run
    std::optional<std::int64_t> timeLimitMs;  // the time limit it runs under

    bool Ended() const { return state != "running"; }
    // The record as a JSON object.
    std::string Json() const;
};

// A record and its JSON, made at most once for each state of the record and then shared by
// every reader: a list of many records encodes none again and copies no record. Whoever holds
// it guards it with a lock of their own.
class EncodedRecord {
  public:
    EncodedRecord() = default;
    explicit EncodedRecord(RunRecord record) : record_(std::move(record)) {}

    const RunRecord& Record() const { return record_; }
    // The bytes of Record().Json(), made on the first call after a change.
    std::shared_ptr<const std::string> Json() const;
    // Changes the record; its JSON is made anew when next asked for.
    template <class Change>
    void Update(Change&& change) {
        std::forward<Change>(change)(record_);
        json_.reset();
    }

  private:
    RunRecord record_;
    mutable std::shared_ptr<const std::string> json_;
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
// Unix time in milliseconds as RFC 3339 UTC with milliseconds.
std::string Rfc3339(std::int64_t ms);

// Unix time now, in milliseconds.
std::int64_t NowMs();

// A record as one line of the journal holds it, cut to its bounds, or why the line is not one.
platform::Result<RunRecord> ParseRecord(std::string_view line);

}  // namespace runs
