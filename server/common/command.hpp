#pragma once

#include <string>
#include <vector>

namespace common {

struct ExecResult {
    int code = -1;  // exit status, or -1 for a signal or a start failure
    std::vector<std::string> lines;
};

// Runs `bash -c cmd` to its end and returns its exit code and output lines, logging the run.
ExecResult ExecShell(const std::string& cmd);

// Takes the lines out of buf, "\n" and "\r" removed, including a last piece without a line end
// unless nothing but CRs is left of it, and logs each as ExecOutput.
std::vector<std::string> formatBuffer(std::string& buf);

// Takes every complete line out of buf, "\n" and "\r" removed, leaving a last piece without a
// line end in place. Logs nothing.
std::vector<std::string> takeCompleteLines(std::string& buf);

// Like takeCompleteLines, and then takes a last piece without a line end as a line too unless
// nothing but CRs is left of it; buf ends empty. Logs nothing.
std::vector<std::string> takeLines(std::string& buf);

// Starts `bash -c cmd` in the background unless a run is going, in one step with the busy
// test; its lines go to the current output list. False, and nothing started, when busy.
[[nodiscard]] bool AsyncExecShell(const std::string& cmd);

// Starts the poller that moves background output into the current list every 100 ms; once.
void StartAsyncExecOutput();

// A background run counts as running from its start until its lists are swapped.
bool AsyncBusy();

// The current list when it holds lines, otherwise the last run's list.
std::vector<std::string> AsyncOutput();

// Runs cmd to its end with a buffer of its own, logging only.
void StartServerIdExec(const std::string& cmd);

// Starts StartServerIdExec("./service.sh startServerIdExec") on its own thread.
void AsyncStartServerIdExec();

}  // namespace common
