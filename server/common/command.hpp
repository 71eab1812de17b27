#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/lines.hpp"

namespace common {

using platform::Lines;

struct ExecResult {
    int code = -1;  // exit status, or -1 for a signal or a start failure
    Lines lines;
    std::string startError;  // why the command could not start, in general words; else empty
    std::string runId;       // the run's record, where records are kept
};

// The functions below with the names the operations are known by run on one runner of the
// process's own, which keeps no records; the daemon makes its own Runner (common/runner.hpp)
// and hands it to the endpoints.

// Runs `bash -c cmd` to its end and returns its exit code and output lines, logging the run.
ExecResult ExecShell(const std::string& cmd);

// Logs each line as ExecOutput.
void LogOutputLines(const Lines& lines);

// Takes the lines out of buf, "\n" and "\r" removed, including a last piece without a line end
// unless nothing but CRs is left of it, and logs each as ExecOutput.
Lines formatBuffer(std::string& buf);

// Splits output into lines as it arrives: the text up to each line feed, with every "\n" and
// "\r" removed, so that only an unfinished last piece is ever held apart from the lines.
class LineSplitter {
  public:
    void Write(std::string_view chunk);
    // The lines completed so far; an unfinished piece stays pending.
    Lines TakeComplete();
    // The output has ended: an unfinished last piece is a line too, unless nothing but CRs is
    // left of it. Returns every line not yet taken.
    Lines Finish();

  private:
    void takeLinesOf(std::string_view text);
    void appendPending(std::string_view text);
    // Ends the unfinished line with tail, which holds no line feed.
    void endPending(std::string_view tail);

    Lines lines_;
    // An unfinished line: its last part, and before it the full parts of a long one, kept apart
    // so that an enormous line never grows by copying itself.
    std::string pending_;
    std::vector<std::string> pendingParts_;
    std::string scratch_;
};

// Starts `bash -c cmd` in the background unless a run is going, in one step with the busy
// test; its lines go to the current output list. False, and nothing started, when busy.
[[nodiscard]] bool AsyncExecShell(const std::string& cmd);

// Starts the poller that moves background output into the current list every 100 ms; once.
void StartAsyncExecOutput();

// A background run counts as running from its start until its lists are swapped.
bool AsyncBusy();

// The output query: the current list when it holds lines, otherwise the last run's list, as
// JSON array items (comma-separated, without the brackets). They are shared with the list, not
// copied, and owner keeps them alive.
struct OutputItems {
    std::vector<std::string_view> pieces;
    std::shared_ptr<const void> owner;
};
OutputItems AsyncOutput();

// Runs cmd to its end with a buffer of its own, logging only.
void StartServerIdExec(const std::string& cmd);

// Starts StartServerIdExec("./service.sh startServerIdExec") on its own thread.
void AsyncStartServerIdExec();

}  // namespace common
