/*
 * Defines this namespace's command-line, reply, exec and endpoint functions with bodies that
 * ignore their arguments: the string functions return an empty string, the exec functions return
 * 0, and the others return at once, so no command runs and no reply is written.
 */
#include "common/request.hpp"

namespace common {

std::string TransferStringSliceToJson(std::int64_t, const std::vector<std::string>&) { return {}; }
void Resp::returnResp(std::optional<unsigned>) const {}
void Resp::returnRespFile() const {}
std::string CommandLine(const ActionWords&) { return {}; }
std::string ShellQuote(std::string_view) { return {}; }
int execRespCode(platform::ResponseWriter&, const ActionWords&, std::string_view, std::string_view, std::int64_t) { return 0; }
int execRespMsg(platform::ResponseWriter&, const ActionWords&, std::int64_t) { return 0; }
int execRespFile(platform::ResponseWriter&, const ActionWords&, std::int64_t) { return 0; }
int execCode(const ActionWords&) { return 0; }
void Installer(platform::ResponseWriter&, platform::Request&) {}
void FirstInstaller(platform::ResponseWriter&, platform::Request&) {}

}  // namespace common
