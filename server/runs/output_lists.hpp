#pragma once

#include <string_view>

#include "platform/text/line_splitter.hpp"
#include "platform/text/lines.hpp"
#include "runs/log.hpp"
#include "runs/runner_state.hpp"

namespace runs {

// Logs each line as ExecOutput.
void LogOutput(const Log& log, const Lines& lines);

// Moves the lines in the shared buffer into the current list; returns them for logging. The
// caller holds the output lock.
Lines CollectAsyncLines(AsyncOutputState& state);

// The poller: every 100 ms, the lines in the shared buffer move to the current list. It ends when
// the runner is stopping and no run is left.
void AsyncExecOutput(AsyncOutputState& state);

// Hands a background run's output to the shared buffer in whole lines only, so that a line
// written in pieces stays one line and overlapping runs never mix within a line.
class LineHandover {
  public:
    explicit LineHandover(AsyncOutputState& state) : state_(state) {}

    void Write(std::string_view chunk);

    // The run's output has ended: an unfinished last piece is a line too.
    void Finish();

  private:
    void handOver(const Lines& lines);

    AsyncOutputState& state_;
    platform::LineSplitter lines_;
};

}  // namespace runs
