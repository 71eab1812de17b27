#include "installer/endpoints.hpp"

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "installer/log.hpp"
#include "installer/setup_code.hpp"
#include "installer/stage.hpp"
#include "installer/state_files.hpp"
#include "installer/token.hpp"
#include "installer/trusted_proxies.hpp"
#include "platform/http/form.hpp"
#include "platform/text/json.hpp"
#include "platform/text/lines.hpp"
#include "runs/runner.hpp"

namespace installer {

using platform::FormValue;
using platform::Request;
using platform::ResponseWriter;
using platform::Values;

namespace {

constexpr std::string_view kBusyText =
    "A background command is already running, please try again later or check the background "
    "output through action=asyncOutput";
constexpr std::string_view kStartImageMissing = "The service startup image is missing";
constexpr std::string_view kStartingStartall = "The background process is starting:startall";
constexpr std::string_view kFirstInstallClosed =
    "Initial installation completed, subsequent operations will be redirected to the operation "
    "and maintenance management background";

void reply(ResponseWriter& w, std::int64_t code, std::string line) {
    Resp{w, code, {std::move(line)}}.returnResp();
}

// Logs who ran what through a call once it has been served.
class LoggedCall {
  public:
    LoggedCall(runs::Runner& runner, ResponseWriter& w, const Request& r, const char* endpoint,
               std::string action)
        : call_{runner,
                runs::OriginOf(endpoint, std::move(action), r.remote_addr, ForwardedFor(r)),
                w,
                {}} {}
    ~LoggedCall() {
        if (call_.runIds.empty()) return;
        std::string message = call_.origin.client;
        if (!call_.origin.forwardedFor.empty()) {
            message += " (for " + call_.origin.forwardedFor + ")";
        }
        message += " " + call_.origin.endpoint + " action=" + call_.origin.action + " run";
        for (const auto& id : call_.runIds) message += " " + id;
        PrintLog({.ServiceName = "RunRequest",
                  .Message = std::move(message),
                  .Level = LevelText(Level::Info)});
    }
    LoggedCall(const LoggedCall&) = delete;
    LoggedCall& operator=(const LoggedCall&) = delete;

    Call& Get() { return call_; }

  private:
    Call call_;
};

// The reply of an action that started a run names it; the last one started is the one to follow.
void noteRun(Call& call, const std::string& id) {
    if (id.empty()) return;
    call.w.Header().set("X-Run-Id", id);
    call.runIds.push_back(id);
}

// The arguments the script gets: the fixed words and the non-empty values.
std::vector<std::string> scriptWords(const ActionWords& words) {
    std::vector<std::string> out;
    for (const auto& word : words) {
        if (!word.fromRequest || !word.text.empty()) out.push_back(word.text);
    }
    return out;
}

// A run that could not start has no output of its own: its reply says why instead, in general
// words, so that the caller need not read the daemon's log.
runs::ExecResult run(Call& call, const ActionWords& words) {
    runs::ExecResult result =
        call.runner.ExecShell(CommandLine(words), call.origin, scriptWords(words));
    noteRun(call, result.runId);
    if (!result.startError.empty()) {
        result.lines.push_back("The control script could not be started: " + result.startError);
    }
    return result;
}

}  // namespace

int execRespCode(Call& call, const ActionWords& words, std::string_view successText,
                 std::string_view failureText, std::int64_t failureCode) {
    runs::ExecResult result = run(call, words);
    if (result.code == 0) {
        reply(call.w, CodeSuccess, std::string(successText));
    } else {
        platform::Lines message{std::string(failureText) + ": " + std::to_string(result.code)};
        if (!result.startError.empty()) {
            for (const auto line : result.lines) message.push_back(line);
        }
        Resp{call.w, failureCode, std::move(message)}.returnResp();
    }
    return result.code;
}

int execRespMsg(Call& call, const ActionWords& words, std::int64_t failureCode) {
    runs::ExecResult result = run(call, words);
    Resp{call.w, result.code == 0 ? CodeSuccess : failureCode, std::move(result.lines)}
        .returnResp();
    return result.code;
}

int execRespFile(Call& call, const ActionWords& words, std::int64_t failureCode) {
    runs::ExecResult result = run(call, words);
    if (result.code == 0) {
        Resp{call.w, CodeSuccess, std::move(result.lines)}.returnRespFile();
    } else {
        Resp{call.w, failureCode, std::move(result.lines)}.returnResp();
    }
    return result.code;
}

int execCode(Call& call, const ActionWords& words) {
    return run(call, words).code;
}

namespace {

// An action of a control endpoint; returns the script's exit code where one ran.
using Action = std::function<int(Call&, const Values&)>;
using ActionTable = std::unordered_map<std::string_view, Action>;

// The shared tail of both "start" actions, once the images are known to be there.
// Starts a background run of the words; false, with nothing started, when one is going.
bool startAsync(Call& call, const ActionWords& words) {
    const auto id = call.runner.AsyncExecShell(CommandLine(words), call.origin, scriptWords(words));
    if (!id) return false;
    noteRun(call, *id);
    return true;
}

void startBackground(Call& call) {
    if (!startAsync(call, {Fixed("startall")})) {
        reply(call.w, CodeBusy, std::string(kBusyText));
        return;
    }
    call.runner.AsyncStartServerIdExec(call.origin);
    reply(call.w, CodeSuccess, std::string(kStartingStartall));
}

int maintenanceStart(Call& call, const Values& v) {
    const std::string community = FormValue(v, "community");
    const std::string doc = FormValue(v, "doc");
    int result = 0;
    if (!community.empty()) {
        result = execCode(call, {Fixed("update"), Fixed("community"), Value(community)});
    }
    if (!doc.empty() && result == 0) {
        result = execCode(call, {Fixed("update"), Fixed("doc"), Value(doc)});
    }
    if (!community.empty() && !doc.empty() && result == 0) {
        result = execCode(call, {Fixed("checkStartImage")});
    }
    if (result != 0) {
        reply(call.w, CodeStartImageMissing, std::string(kStartImageMissing));
        return result;
    }
    startBackground(call);
    return 0;
}

int firstStart(Call& call, const Values&) {
    const int result = execCode(call, {Fixed("checkStartImage")});
    if (result != 0) {
        reply(call.w, CodeStartImageMissing, std::string(kStartImageMissing));
        return result;
    }
    startBackground(call);
    return 0;
}

// downloadImage and downloadLatestImage differ only in their keyword.
Action download(std::string_view keyword) {
    return [keyword](Call& call, const Values& v) {
        const std::string service = FormValue(v, "service");
        const std::string version = FormValue(v, "version");
        ActionWords words{Fixed(std::string(keyword))};
        if (!service.empty()) {
            words.push_back(Value(service));
            if (!version.empty()) words.push_back(Value(version));
        }
        if (!startAsync(call, words)) {
            reply(call.w, CodeBusy, std::string(kBusyText));
            return 0;
        }
        reply(call.w, CodeSuccess,
              "The background process is starting to pull the image" + std::string(keyword));
        return 0;
    };
}

int install(Call& call, const Values& v) {
    const std::string addr = FormValue(v, "addr");
    return execRespCode(call, {Fixed("install"), Value(addr)},
                        "Installation in progress, address: " + addr,
                        "Missing addr address, exit code", CodeInstallFailed);
}

int checkStartImage(Call& call, const Values&) {
    return execRespCode(call, {Fixed("checkStartImage")}, "Image loading is normal",
                        "Service image is missing, missing image count", CodeStartImageMissing);
}

int update(Call& call, const Values& v) {
    const std::string service = FormValue(v, "service");
    const std::string version = FormValue(v, "version");
    return execRespCode(call, {Fixed("update"), Value(service), Value(version)},
                        service + " version number " + version +
                            " has changed, it needs to be restarted to take effect",
                        "Missing image, change aborted", CodeUpdateFailed);
}

int checkHealth(Call& call, const Values&) {
    return execRespMsg(call, {Fixed("checkHealth")}, CodeHealthFailed);
}

int checkImage(Call& call, const Values& v) {
    const std::string service = FormValue(v, "service");
    const std::string version = FormValue(v, "version");
    return execRespCode(call, {Fixed("checkImage"), Value(service), Value(version)},
                        service + " image version " + version + " already exists", "Missing image",
                        CodeCheckImageFailed);
}

// An action that replies with the script's output lines.
Action messageAction(std::string word, std::int64_t failureCode,
                     std::vector<std::string> valueNames = {}) {
    return [word = std::move(word), failureCode, valueNames = std::move(valueNames)](
               Call& call, const Values& v) {
        ActionWords words{Fixed(word)};
        for (const auto& name : valueNames) words.push_back(Value(FormValue(v, name)));
        return execRespMsg(call, words, failureCode);
    };
}

int asyncOutput(Call& call, const Values&) {
    runs::OutputItems output = call.runner.Output();
    call.w.Header().set(platform::http::field::content_type, "application/json;charset=utf-8");
    WriteEnvelope(call.w, CodeSuccess, output.pieces, std::move(output.owner));
    return 0;
}

const ActionTable& maintenanceActions() {
    static const ActionTable table{
        {"start", maintenanceStart},
        {"downloadImage", download("downloadImage")},
        {"downloadLatestImage", download("downloadLatestImage")},
        {"install", install},
        {"check", messageAction("check", CodeCheckFailed)},
        {"checkStartImage", checkStartImage},
        {"checkHealth", checkHealth},
        {"update", update},
        {"listImage", messageAction("listImage", CodeListImageFailed, {"service"})},
        {"checkServerLatest",
         messageAction("checkServerLatest", CodeServerLatestFailed, {"service"})},
        {"checkImage", checkImage},
        {"status", messageAction("status", CodeStatusFailed)},
        {"stop", messageAction("stopall", CodeStopFailed)},
        {"log", messageAction("log", CodeLogFailed, {"logservice", "logcount"})},
        {"consoleLog",
         [](Call& call, const Values&) {
             return execRespFile(call, {Fixed("consoleLog")}, CodeConsoleLogFailed);
         }},
        {"serverInfo", messageAction("serverInfo", CodeServerInfoFailed)},
        {"asyncOutput", asyncOutput},
    };
    return table;
}

void logFirstInstaller(Level level, std::string message) {
    PrintLog({.ServiceName = "FirstInstaller",
              .Message = std::move(message),
              .Level = LevelText(level)});
}

platform::Result<void> setStage(std::string_view stage) {
    if (auto set = InitStage(stage); !set) return set.error();
    return {};
}

const ActionTable& firstInstallActions() {
    static const ActionTable table{
        {"start", firstStart},
        {"install",
         [](Call& call, const Values& v) {
             const int code = install(call, v);
             if (code != 0) {
                 logFirstInstaller(Level::Error, "Initial installation failed");
             } else {
                 logFirstInstaller(
                     Level::Info, "Initial installation completed, marking stage as: StageInstall");
                 call.stageSet = setStage(StageInstall);
             }
             return code;
         }},
        {"check", messageAction("check", CodeCheckFailed)},
        {"checkStartImage", checkStartImage},
        {"checkHealth",
         [](Call& call, const Values& v) {
             const int code = checkHealth(call, v);
             if (code != 0) {
                 logFirstInstaller(Level::Error, "Initial startup failed");
             } else {
                 logFirstInstaller(Level::Info,
                                   "Initial startup completed, marking stage as: StageStart");
                 call.stageSet = setStage(StageStart);
                 if (call.stageSet) ForgetSetupCode();
             }
             return code;
         }},
        {"status", messageAction("status", CodeStatusFailed)},
        {"serverInfo", messageAction("serverInfo", CodeServerInfoFailed)},
        {"asyncOutput", asyncOutput},
    };
    return table;
}

// An unknown action, or none, writes nothing: the client gets 200 with an empty body. A stage the
// action could not record is the failure.
platform::Result<void> dispatch(runs::Runner& runner, const ActionTable& table, ResponseWriter& w,
                                const Request& r, const Values& values, const char* endpoint) {
    const std::string action = FormValue(values, "action");
    const auto it = table.find(action);
    if (it == table.end()) return {};
    LoggedCall call(runner, w, r, endpoint, action);
    it->second(call.Get(), values);
    return std::move(call.Get().stageSet);
}

}  // namespace

void Installer(runs::Runner& runner, ResponseWriter& w, Request& r) {
    const Values values = platform::ParseForm(r);
    if (!CheckToken(w, r, values)) {
        LogTokenRefused(r.remote_addr, ForwardedFor(r));
        return;
    }
    // Its actions set no stage.
    static_cast<void>(dispatch(runner, maintenanceActions(), w, r, values, "/installer"));
}

namespace {

platform::Result<void> firstInstaller(runs::Runner& runner, ResponseWriter& w, Request& r) {
    const auto stage = InitStage();
    if (!stage) return stage.error();
    if (FirstInstallOpen(*stage)) {
        if (!CheckSetupCode(w, r)) return {};
        return dispatch(runner, firstInstallActions(), w, r, platform::ParseForm(r),
                        "/firstinstaller");
    }
    if (*stage == StageStart) {
        logFirstInstaller(Level::Error, std::string(kFirstInstallClosed));
        reply(w, CodeFirstInstallClosed, std::string(kFirstInstallClosed));
    } else {
        reply(w, CodeIllegalStage, "Illegal string: " + *stage);
    }
    return {};
}

}  // namespace

void FirstInstaller(runs::Runner& runner, ResponseWriter& w, Request& r) {
    if (const auto served = firstInstaller(runner, w, r); !served) {
        // An unauthenticated client must get an answer, and cost the log one line, not a
        // dropped connection and a stack trace. A reply already made for an action whose stage
        // could not be recorded would claim too much: it is replaced.
        w = ResponseWriter();
        logFirstInstaller(Level::Error, "The stage file cannot be used: " + served.error().text);
        reply(w, CodeIllegalStage, "The stage file cannot be used: " + FileCause(served.error()));
    }
}

bool IsRunAction(std::string_view action) {
    // asyncOutput reads the lists and runs nothing.
    return action != "asyncOutput" &&
           (maintenanceActions().contains(action) || firstInstallActions().contains(action));
}

namespace {

// The one place that says whether a request holds the operator's token, the token that may run
// the script and stop it; a refusal is logged.
bool operatorToken(const Request& r, std::string_view token) {
    if (TokenMatches(token)) return true;
    LogTokenRefused(r.remote_addr, ForwardedFor(r));
    return false;
}

runs::CancelOutcome cancelRun(runs::Runner& runner, const Request& r, const std::string& id) {
    // The address without its port, as the refusals name clients.
    std::string client = r.remote_addr.substr(0, r.remote_addr.rfind(':'));
    if (const std::string forwarded = ForwardedFor(r); !forwarded.empty()) {
        client += " (for " + forwarded + ")";
    }
    const runs::CancelOutcome outcome = runner.Cancel(id, client);
    std::string message = client + " cancel run " + id + ": ";
    switch (outcome.kind) {
        case runs::CancelOutcome::Kind::Asked:
            message += "asked to stop";
            break;
        case runs::CancelOutcome::Kind::Ended:
            message += "it has ended";
            break;
        case runs::CancelOutcome::Kind::Failed:
            message += outcome.error;
            break;
    }
    PrintLog({.ServiceName = "RunCancel",
              .Message = std::move(message),
              .Level = LevelText(Level::Info)});
    return outcome;
}

}  // namespace

std::set<std::string, std::less<>> KnownActions() {
    std::set<std::string, std::less<>> names;
    for (const ActionTable* table : {&maintenanceActions(), &firstInstallActions()}) {
        for (const auto& [name, action] : *table) names.emplace(name);
    }
    return names;
}

runs::RunsAccess RunsGuard(runs::Runner& runner) {
    return {
        // Reading records and outputs is what the read-only token is for.
        .tokenAllowed =
            [](const Request& r, std::string_view token) {
                if (RoleOfToken(token) != TokenRole::kNone) return true;
                LogTokenRefused(r.remote_addr, ForwardedFor(r));
                return false;
            },
        // Only the operator token gets this far and may act; any other allowed token reads.
        .accessOf = [](std::string_view token) -> std::string {
            return TokenMatches(token) ? "operator" : "read-only";
        },
        // While /firstinstaller is open whoever may run its actions may read their output there,
        // so its own runs can be read without the token: the wizard has none, yet must learn
        // how a start ended. Under the setup code, that is who may use the endpoint itself.
        .openWithoutToken =
            [](const Request& r, const runs::RunRecord& record) {
                return record.origin.endpoint == "/firstinstaller" && FirstInstallOpenNow() &&
                       SetupCodeAccepted(r);
            },
        // The same runs, listed, so that a page opened anew finds where the installation stands.
        .listWithoutToken = [](const Request& r) -> std::function<bool(const runs::RunRecord&)> {
            if (!FirstInstallOpenNow() || !SetupCodeAccepted(r)) return nullptr;
            return [](const runs::RunRecord& record) {
                return record.origin.endpoint == "/firstinstaller";
            };
        },
        .operatorAllowed = operatorToken,
        .cancel = [&runner](const Request& r,
                            const std::string& id) { return cancelRun(runner, r, id); },
    };
}

}  // namespace installer
