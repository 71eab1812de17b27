#include "common/command.hpp"

namespace common {

ExecResult ExecShell(const std::string&) { return {}; }
std::vector<std::string> formatBuffer(std::string&) { return {}; }
void AsyncExecShell(const std::string&) {}
void StartAsyncExecOutput() {}
bool AsyncBusy() { return false; }
std::vector<std::string> AsyncOutput() { return {}; }
void StartServerIdExec(const std::string&) {}
void AsyncStartServerIdExec() {}

}  // namespace common
