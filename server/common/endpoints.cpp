/*
 * Serves the two control endpoints by turning a form's action parameter into control script runs
 * and the outcome into a reply. Installer and FirstInstaller pick an action table, dispatch finds
 * the action and opens a CallScope, and the handlers then reach the runner and the run's origin
 * through the thread-local currentCall. Foreground actions go through run and answer when the
 * script has ended; start and the downloads go through startAsync and answer while the work goes
 * on. Run ids gathered on the way reach the client in a header and the log in one line when the
 * scope closes.
 */
#include "common/endpoints.hpp"

#include <functional>
#include <string>
#include <unordered_map>

#include "common/auth.hpp"
#include "common/client.hpp"
#include "common/command.hpp"
#include "common/log.hpp"
#include "common/runner.hpp"
#include "platform/http/form.hpp"
#include "platform/text/json.hpp"
#include "platform/text/lines.hpp"

namespace common {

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

// The request being served on this thread: whom its runs are recorded for, and their ids.
struct Call {
    // The runner and the response are held by reference, so a Call must not outlive the request it
    // serves.
    Runner& runner;
    RunOrigin origin;
    ResponseWriter& w;
    std::vector<std::string> runIds;
};
// Null outside a request. Each thread has its own, so requests served on different threads don't
// mix, but work that a handler moved to another thread would find no call there.
thread_local Call* currentCall = nullptr;

// Serves one request as the current call, and logs who ran what through it.
class CallScope {
  public:
    CallScope(Runner& runner, ResponseWriter& w, const Request& r, const char* endpoint,
              std::string action)
        : call_{runner,
                OriginOf(endpoint, std::move(action), r.remote_addr, ForwardedFor(r)),
                w,
                {}} {
        currentCall = &call_;
    }
    // The pointer is cleared, not put back to an earlier value, so scopes must not be nested on
    // one thread: the outer one would lose its call. The destructor also runs when an action
    // throws, so runs started before the exception are still logged.
    ~CallScope() {
        currentCall = nullptr;
        // Requests that recorded no run, such as asyncOutput, add no line here.
        if (call_.runIds.empty()) return;
        std::string message = call_.origin.client;
        if (!call_.origin.forwardedFor.empty()) {
            message += " (for " + call_.origin.forwardedFor + ")";
        }
        // A maintenance start with both community and doc can name four runs here, in order: two
        // updates, checkStartImage and startall, as in "CLIENT /installer action=start run ID1 ID2
        // ID3 ID4".
        message += " " + call_.origin.endpoint + " action=" + call_.origin.action + " run";
        for (const auto& id : call_.runIds) message += " " + id;
        PrintLog({.ServiceName = "RunRequest", .Message = std::move(message), .Level = kInfo});
    }
    // currentCall points into this object, so a copy would leave it aimed at the wrong Call.
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

  private:
    Call call_;
};

const RunOrigin& currentOrigin() {
    // Static, so that the reference returned outside a request stays valid after the function
    // ends.
    static const RunOrigin none;
    return currentCall ? currentCall->origin : none;
}

// The reply of an action that started a run names it; the last one started is the one to follow.
void noteRun(const std::string& id) {
    // An empty id means that no record was kept. The header holds a single id, replaced by each
    // later run, while runIds keeps them all for the log line.
    if (id.empty() || !currentCall) return;
    currentCall->w.Header().set("X-Run-Id", id);
    currentCall->runIds.push_back(id);
}

// The arguments the script gets: the fixed words and the non-empty values.
std::vector<std::string> scriptWords(const ActionWords& words) {
    std::vector<std::string> out;
    for (const auto& word : words) {
        // An empty value is dropped but an empty fixed word would stay: update with service "web"
        // and no version gives {"update", "web"}.
        if (!word.fromRequest || !word.text.empty()) out.push_back(word.text);
    }
    return out;
}

// A run that could not start has no output of its own: its reply says why instead, in general
// words, so that the caller need not read the daemon's log.
ExecResult run(const ActionWords& words) {
    // Outside a request (a caller of the helpers of its own) the process's runner serves.
    ExecResult result = currentCall ? currentCall->runner.ExecShell(
                                          CommandLine(words), currentOrigin(), scriptWords(words))
                                    : ExecShell(CommandLine(words));
    // Noted before any caller writes its reply, so that the header is in place by then.
    noteRun(result.runId);
    if (!result.startError.empty()) {
        result.lines.push_back("The control script could not be started: " + result.startError);
    }
    return result;
}

}  // namespace

// Replies with fixed texts instead of the script's output. Success sends successText alone;
// failure appends the exit code, so code 3 with "Missing image" reads "Missing image: 3". A run
// ended by a signal or never started shows -1.
int execRespCode(ResponseWriter& w, const ActionWords& words, std::string_view successText,
                 std::string_view failureText, std::int64_t failureCode) {
    ExecResult result = run(words);
    if (result.code == 0) {
        reply(w, CodeSuccess, std::string(successText));
    } else {
        platform::Lines message{std::string(failureText) + ": " + std::to_string(result.code)};
        // Only a start failure adds lines to the reply, among them the sentence that run appended;
        // the output of a script that ran and failed is left out.
        if (!result.startError.empty()) {
            for (const auto line : result.lines) message.push_back(line);
        }
        Resp{w, failureCode, std::move(message)}.returnResp();
    }
    return result.code;
}

// Sends the script's output whether it succeeded or not; just the reply code differs. Moving the
// lines out leaves result.code intact for the return.
int execRespMsg(ResponseWriter& w, const ActionWords& words, std::int64_t failureCode) {
    ExecResult result = run(words);
    Resp{w, result.code == 0 ? CodeSuccess : failureCode, std::move(result.lines)}.returnResp();
    return result.code;
}

// Only a successful run is sent in the file form; a failure goes out as an ordinary reply, so the
// client can tell the two apart by its code.
int execRespFile(ResponseWriter& w, const ActionWords& words, std::int64_t failureCode) {
    ExecResult result = run(words);
    if (result.code == 0) {
        Resp{w, CodeSuccess, std::move(result.lines)}.returnRespFile();
    } else {
        Resp{w, failureCode, std::move(result.lines)}.returnResp();
    }
    return result.code;
}

// Writes no reply, so the caller must, but the run's id is still noted. This lets one action chain
// several runs and answer once.
int execCode(const ActionWords& words) {
    return run(words).code;
}

namespace {

// An action of a control endpoint; returns the script's exit code where one ran.
using Action = std::function<int(ResponseWriter&, const Values&)>;
using ActionTable = std::unordered_map<std::string_view, Action>;

// The shared tail of both "start" actions, once the images are known to be there.
// Starts a background run of the words; false, with nothing started, when one is going.
bool startAsync(const ActionWords& words) {
    // currentCall is used without a test, so this may only be called from an action that dispatch
    // started. An empty result means busy; a result holding an empty id still means the run was
    // started.
    const auto id =
        currentCall->runner.AsyncExecShell(CommandLine(words), currentOrigin(), scriptWords(words));
    if (!id) return false;
    noteRun(*id);
    return true;
}

void startBackground(ResponseWriter& w) {
    // The server id run is started only after startall was accepted, so a busy refusal leaves
    // nothing new running. Exactly one reply is written on either path.
    if (!startAsync({Fixed("startall")})) {
        reply(w, CodeBusy, std::string(kBusyText));
        return;
    }
    currentCall->runner.AsyncStartServerIdExec(currentOrigin());
    reply(w, CodeSuccess, std::string(kStartingStartall));
}

// Runs up to three foreground steps, each only while the result so far is 0, then starts startall.
// With community alone it updates that and skips the image check; with both values it updates both
// and checks the images; with neither it goes straight to startall. Any nonzero step gives the
// image-missing reply and startall is not started. The 0 returned at the end covers the busy case
// too, which shows only in the reply.
int maintenanceStart(ResponseWriter& w, const Values& v) {
    const std::string community = FormValue(v, "community");
    const std::string doc = FormValue(v, "doc");
    int result = 0;
    if (!community.empty()) {
        result = execCode({Fixed("update"), Fixed("community"), Value(community)});
    }
    if (!doc.empty() && result == 0) {
        result = execCode({Fixed("update"), Fixed("doc"), Value(doc)});
    }
    if (!community.empty() && !doc.empty() && result == 0) {
        result = execCode({Fixed("checkStartImage")});
    }
    if (result != 0) {
        reply(w, CodeStartImageMissing, std::string(kStartImageMissing));
        return result;
    }
    startBackground(w);
    return 0;
}

int firstStart(ResponseWriter& w, const Values&) {
    // Unlike maintenanceStart, this checks the images on every call and takes no versions from the
    // form.
    const int result = execCode({Fixed("checkStartImage")});
    if (result != 0) {
        reply(w, CodeStartImageMissing, std::string(kStartImageMissing));
        return result;
    }
    startBackground(w);
    return 0;
}

// downloadImage and downloadLatestImage differ only in their keyword.
Action download(std::string_view keyword) {
    // The keyword is captured as a view, and the action lives in a static table, so callers must
    // pass text that lasts as long, such as a string literal.
    return [keyword](ResponseWriter& w, const Values& v) {
        const std::string service = FormValue(v, "service");
        const std::string version = FormValue(v, "version");
        ActionWords words{Fixed(std::string(keyword))};
        // A version counts only together with a service, because the words are positional: version
        // "2.0" alone would otherwise land in the service's place. Without a service just the
        // keyword is run.
        if (!service.empty()) {
            words.push_back(Value(service));
            if (!version.empty()) words.push_back(Value(version));
        }
        // The pull goes on after the reply, so success here means only that it was started; its
        // lines are fetched through asyncOutput.
        if (!startAsync(words)) {
            reply(w, CodeBusy, std::string(kBusyText));
            return 0;
        }
        reply(w, CodeSuccess,
              "The background process is starting to pull the image" + std::string(keyword));
        return 0;
    };
}

// The exit code is returned as well as put in the reply, because the first installation decides by
// it whether to move to the next stage.
int install(ResponseWriter& w, const Values& v) {
    const std::string addr = FormValue(v, "addr");
    return execRespCode(w, {Fixed("install"), Value(addr)},
                        "Installation in progress, address: " + addr,
                        "Missing addr address, exit code", CodeInstallFailed);
}

int checkStartImage(ResponseWriter& w, const Values&) {
    // The exit code doubles as the count: a script that exits with 2 yields "Service image is
    // missing, missing image count: 2".
    return execRespCode(w, {Fixed("checkStartImage")}, "Image loading is normal",
                        "Service image is missing, missing image count", CodeStartImageMissing);
}

int update(ResponseWriter& w, const Values& v) {
    const std::string service = FormValue(v, "service");
    const std::string version = FormValue(v, "version");
    // The success text is built from the request's values before the script runs, and goes unused
    // when it fails.
    return execRespCode(w, {Fixed("update"), Value(service), Value(version)},
                        service + " version number " + version +
                            " has changed, it needs to be restarted to take effect",
                        "Missing image, change aborted", CodeUpdateFailed);
}

int checkHealth(ResponseWriter& w, const Values&) {
    return execRespMsg(w, {Fixed("checkHealth")}, CodeHealthFailed);
}

int checkImage(ResponseWriter& w, const Values& v) {
    const std::string service = FormValue(v, "service");
    const std::string version = FormValue(v, "version");
    return execRespCode(w, {Fixed("checkImage"), Value(service), Value(version)},
                        service + " image version " + version + " already exists", "Missing image",
                        CodeCheckImageFailed);
}

// An action that replies with the script's output lines.
Action messageAction(std::string word, std::int64_t failureCode,
                     std::vector<std::string> valueNames = {}) {
    // Everything is captured by value, since the action outlives this call inside a static table.
    // The values follow the word in the order of valueNames, which sets the script's argument
    // order: log gets logservice, then logcount. An empty value still takes its place in the
    // words.
    return [word = std::move(word), failureCode, valueNames = std::move(valueNames)](
               ResponseWriter& w, const Values& v) {
        ActionWords words{Fixed(word)};
        for (const auto& name : valueNames) words.push_back(Value(FormValue(v, name)));
        return execRespMsg(w, words, failureCode);
    };
}

int asyncOutput(ResponseWriter& w, const Values&) {
    // The pieces are views into the output list, so owner must travel with them into WriteReply to
    // keep that list alive. No script is run, hence the constant 0.
    OutputItems output = currentCall->runner.Output();
    w.Header().set(platform::http::field::content_type, "application/json;charset=utf-8");
    WriteReply(w, CodeSuccess, output.pieces, std::move(output.owner));
    return 0;
}

// Built once, on the first call, and constant afterwards, so threads can share it without a lock.
// The keys are views of string literals. A request's action need not match the script's word: stop
// runs stopall.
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
         [](ResponseWriter& w, const Values&) {
             return execRespFile(w, {Fixed("consoleLog")}, CodeConsoleLogFailed);
         }},
        {"serverInfo", messageAction("serverInfo", CodeServerInfoFailed)},
        {"asyncOutput", asyncOutput},
    };
    return table;
}

void logFirstInstaller(const char* level, std::string message) {
    PrintLog({.ServiceName = "FirstInstaller", .Message = std::move(message), .Level = level});
}

// A smaller set than maintenanceActions: update, the downloads, stop and the logs are absent, and
// asking for them here is handled as an unknown action. Two entries also move the installation
// stage, and only when their script exits with 0.
const ActionTable& firstInstallActions() {
    static const ActionTable table{
        {"start", firstStart},
        {"install",
         [](ResponseWriter& w, const Values& v) {
             const int code = install(w, v);
             if (code != 0) {
                 logFirstInstaller(kError, "Initial installation failed");
             } else {
                 logFirstInstaller(
                     kInfo, "Initial installation completed, marking stage as: StageInstall");
                 // The reply has already been written by install at this point. If recording the
                 // stage throws FileError, FirstInstaller replaces that reply.
                 InitStage(StageInstall);
             }
             return code;
         }},
        {"check", messageAction("check", CodeCheckFailed)},
        {"checkStartImage", checkStartImage},
        {"checkHealth",
         [](ResponseWriter& w, const Values& v) {
             // The stage moves to StageStart here and not in firstStart, which merely launches
             // startall in the background and cannot know whether it worked. A passing health
             // check is thus what closes this endpoint.
             const int code = checkHealth(w, v);
             if (code != 0) {
                 logFirstInstaller(kError, "Initial startup failed");
             } else {
                 logFirstInstaller(kInfo,
                                   "Initial startup completed, marking stage as: StageStart");
                 InitStage(StageStart);
             }
             return code;
         }},
        {"status", messageAction("status", CodeStatusFailed)},
        {"serverInfo", messageAction("serverInfo", CodeServerInfoFailed)},
        {"asyncOutput", asyncOutput},
    };
    return table;
}

// An unknown action, or none, writes nothing: the client gets 200 with an empty body.
void dispatch(Runner& runner, const ActionTable& table, ResponseWriter& w, const Request& r,
              const Values& values, const char* endpoint) {
    const std::string action = FormValue(values, "action");
    const auto it = table.find(action);
    // Tested before the scope is opened, so an unknown action never becomes the current call.
    if (it == table.end()) return;
    // It needs a name: a temporary would be destroyed at the end of this statement, and the action
    // would run without a current call.
    const CallScope scope(runner, w, r, endpoint, action);
    it->second(w, values);
}

}  // namespace

void Installer(Runner& runner, ResponseWriter& w, Request& r) {
    const Values values = platform::ParseForm(r);
    // A refused token returns before dispatch, so no action runs, and the refusal is logged with
    // the client's address.
    if (!CheckToken(w, values)) {
        LogTokenRefused(r.remote_addr, ForwardedFor(r));
        return;
    }
    dispatch(runner, maintenanceActions(), w, r, values, "/installer");
}

namespace {

void firstInstaller(Runner& runner, ResponseWriter& w, Request& r) {
    // The stage is read anew for each request, so a change made by one request applies to the
    // next. The form is parsed only while the installation is open.
    const std::string stage = InitStage();
    if (FirstInstallOpen(stage)) {
        dispatch(runner, firstInstallActions(), w, r, platform::ParseForm(r), "/firstinstaller");
    } else if (stage == StageStart) {
        logFirstInstaller(kError, std::string(kFirstInstallClosed));
        reply(w, CodeFirstInstallClosed, std::string(kFirstInstallClosed));
    } else {
        reply(w, CodeIllegalStage, "Illegal string: " + stage);
    }
}

}  // namespace

void FirstInstaller(Runner& runner, ResponseWriter& w, Request& r) {
    try {
        firstInstaller(runner, w, r);
    } catch (const FileError& e) {
        // An unauthenticated client must get an answer, and cost the log one line, not a
        // dropped connection and a stack trace. A reply already made for an action whose stage
        // could not be recorded would claim too much: it is replaced.
        w = ResponseWriter();
        // The log gets what() and the client only Cause(). Replacing the writer also dropped
        // headers set so far, X-Run-Id included, though the CallScope has already logged those ids
        // during unwinding.
        logFirstInstaller(kError, std::string("The stage file cannot be used: ") + e.what());
        reply(w, CodeIllegalStage, "The stage file cannot be used: " + e.Cause());
    }
}

}  // namespace common
