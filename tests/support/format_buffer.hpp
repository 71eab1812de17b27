#pragma once

// A whole buffer of a script's output taken apart into lines and logged, in one step: how the
// tests and benchmarks of output handling feed the splitter and the log together.

#include <string>

#include "platform/text/line_splitter.hpp"
#include "platform/text/lines.hpp"
#include "runs/log.hpp"
#include "runs/output_lists.hpp"

namespace testsupport {

// Takes the lines out of buf, "\n" and "\r" removed, including a last piece without a line end
// unless nothing but CRs is left of it, and logs each as ExecOutput.
inline platform::Lines formatBuffer(std::string& buf, const runs::Log& log) {
    platform::LineSplitter splitter;
    splitter.Write(buf);
    std::string().swap(buf);
    platform::Lines lines = splitter.Finish();
    runs::LogOutput(log, lines);
    return lines;
}

}  // namespace testsupport
