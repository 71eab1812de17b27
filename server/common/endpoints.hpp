#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_line.hpp"
#include "common/reply.hpp"
#include "platform/http/handler.hpp"

namespace common {

int execRespCode(platform::ResponseWriter& w, const ActionWords& words,
                 std::string_view successText, std::string_view failureText,
                 std::int64_t failureCode);
int execRespMsg(platform::ResponseWriter& w, const ActionWords& words, std::int64_t failureCode);
int execRespFile(platform::ResponseWriter& w, const ActionWords& words, std::int64_t failureCode);
int execCode(const ActionWords& words);

class Runner;

// "/installer": day-to-day operation behind the token, running the script through runner.
void Installer(Runner& runner, platform::ResponseWriter& w, platform::Request& r);
// "/firstinstaller": first installation, open until the first start has succeeded.
void FirstInstaller(Runner& runner, platform::ResponseWriter& w, platform::Request& r);

}  // namespace common
