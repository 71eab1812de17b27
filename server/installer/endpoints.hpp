#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "installer/command_line.hpp"
#include "installer/resp.hpp"
#include "platform/http/handler.hpp"
#include "platform/sys/result.hpp"
#include "runs/record.hpp"
#include "runs/runner.hpp"
#include "runs/runs_api.hpp"

namespace installer {

// One request to a control endpoint as its actions see it: the runner of its runs, whom they are
// recorded for, the reply, and the ids of the runs it started.
struct Call {
    runs::Runner& runner;
    runs::RunOrigin origin;
    platform::ResponseWriter& w;
    std::vector<std::string> runIds;
    // A stage the action could not record: its reply claims too much and is replaced.
    platform::Result<void> stageSet{};
};

int execRespCode(Call& call, const ActionWords& words, std::string_view successText,
                 std::string_view failureText, std::int64_t failureCode);
int execRespMsg(Call& call, const ActionWords& words, std::int64_t failureCode);
int execRespFile(Call& call, const ActionWords& words, std::int64_t failureCode);
int execCode(Call& call, const ActionWords& words);

// "/installer": day-to-day operation behind the token, running the script through runner.
void Installer(runs::Runner& runner, platform::ResponseWriter& w, platform::Request& r);
// "/firstinstaller": first installation, open until the first start has succeeded.
void FirstInstaller(runs::Runner& runner, platform::ResponseWriter& w, platform::Request& r);

// Whether action is a request's action value that runs the control script, on either endpoint.
bool IsRunAction(std::string_view action);

// The names of every action of both control endpoints.
std::set<std::string, std::less<>> KnownActions();

// What guards the runs API: either token for reading, the operator's alone for cancelling, and
// the first installation's own runs while it is open; cancels go to runner.
runs::RunsAccess RunsGuard(runs::Runner& runner);

}  // namespace installer
