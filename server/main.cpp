#include <malloc.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "installer/endpoints.hpp"
#include "installer/log.hpp"
#include "installer/product_dir.hpp"
#include "installer/run_limits.hpp"
#include "installer/run_request.hpp"
#include "installer/run_service.hpp"
#include "installer/settings.hpp"
#include "installer/setup_code.hpp"
#include "installer/stage.hpp"
#include "installer/state_dir.hpp"
#include "installer/state_files.hpp"
#include "installer/token.hpp"
#include "installer/trusted_proxies.hpp"
#include "platform/http/file_server.hpp"
#include "platform/http/listen.hpp"
#include "platform/http/serve_mux.hpp"
#include "platform/http/server.hpp"
#include "platform/http/tls_context.hpp"
#include "platform/sys/exec_dir.hpp"
#include "platform/sys/fd.hpp"
#include "platform/sys/flags.hpp"
#include "platform/sys/service_manager.hpp"
#include "platform/sys/signals.hpp"
#include "platform/sys/spawn.hpp"
#include "runs/journal.hpp"
#include "runs/keeper.hpp"
#include "runs/metrics.hpp"
#include "runs/record.hpp"
#include "runs/runner.hpp"
#include "runs/runs_api.hpp"

namespace {

using platform::Request;
using platform::ResponseWriter;

// Page addresses of the single-page front end load its entry file.
void handleWebRoutes(ResponseWriter& w, Request& r) {
    platform::ServeFile(w, r, platform::GetExecDir() + "/dist/web/index.html");
}

// A run's own page, /web/runs/ID, is a page of the front end too; any other path there is a file
// of the front end's folder as before.
platform::Handler webRunPages(platform::Handler files) {
    return [files = std::move(files)](ResponseWriter& w, Request& r) {
        const std::string_view rest = std::string_view(r.path).substr(std::size("/web/runs/") - 1);
        if (runs::ValidRunId(rest)) {
            handleWebRoutes(w, r);
        } else {
            files(w, r);
        }
    };
}

void handleChannel(ResponseWriter& w, Request& r) {
    platform::ServeFile(w, r, platform::GetExecDir() + "/dist/channel");
}

void handleRoot(ResponseWriter& w, Request& r) {
    if (r.path != "/") {
        platform::NotFound(w, r);
        return;
    }
    platform::Redirect(w, r, "/web/", 302);
}

// The route table, in its order. A route that may wait for the runner, a keeper or a script
// says so here (platform::MayWait), so that its wait never holds up the routes that do not.
platform::ServeMux routes(runs::Runner& runner, runs::Journal& journal,
                          runs::MetricsSources metrics) {
    platform::ServeMux mux;
    const platform::Handler webFiles =
        platform::StripPrefix("/web/", platform::FileServer(platform::GetExecDir() + "/dist/web/"));
    mux.Handle("/web/", webFiles);
    mux.Handle("/channel", handleChannel);
    mux.Handle("/", handleRoot);
    mux.Handle("/installer", platform::MayWait([&runner](ResponseWriter& w, Request& r) {
                   installer::Installer(runner, w, r);
               }));
    mux.Handle("/firstinstaller", platform::MayWait([&runner](ResponseWriter& w, Request& r) {
                   installer::FirstInstaller(runner, w, r);
               }));
    mux.Handle("/web/setUrl", handleWebRoutes);
    mux.Handle("/web/init", handleWebRoutes);
    mux.Handle("/web/done", handleWebRoutes);
    mux.Handle("/web/runs/", webRunPages(webFiles));
    // Of the runs API only "POST /runs/ID/cancel" waits, for the run's keeper.
    mux.Handle("/runs", runs::RunsApi(journal, installer::RunsGuard(runner), platform::MayWait));
    mux.Handle("/runs/", runs::RunsApi(journal, installer::RunsGuard(runner), platform::MayWait));
    mux.Handle("/metrics",
               runs::MetricsApi(journal, std::move(metrics), installer::RunsGuard(runner)));
    return mux;
}

// Connection threads may still be running: leave without running static destructors under them.
[[noreturn]] void die(const std::string& text, int status = 2) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(status);
}

// sysexits' EX_CONFIG: the configuration cannot work as it is, so starting again is no use. The
// systemd unit lists it in RestartPreventExitStatus=.
constexpr int kConfigErrorStatus = 78;

const std::vector<platform::Flag> kFlags = {
    {"port", "38881", "listen port"},
    {"listen", "", "listen address, an IP address or a host name (default all interfaces)"},
    {"state-dir", "",
     "folder of the token, the stage and the run records (default $STATE_DIRECTORY, else the "
     "executable's folder)"},
    {"product-dir", "",
     "the product's folder: must hold service.sh, which runs there (default the working "
     "directory)"},
    {"tls-cert", "", "serve HTTPS with this certificate chain (PEM), read anew on SIGHUP"},
    {"tls-key", "", "the private key (PEM) of -tls-cert"},
    {"trusted-proxy", "",
     "IP addresses, separated by commas, of proxies whose X-Forwarded-For names the client "
     "(default none)"},
    {"first-install-code", "",
     "until the first installation completes, /firstinstaller asks clients not on loopback for "
     "the setup code kept in this file (made when missing, removed once it is complete)"},
    {"runner", "",
     "hand every run to the root runner listening on this Unix socket (default: start runs "
     "itself)"},
    {"runner-listen", "",
     "be the root runner instead of the daemon: take run requests on this Unix socket"},
    {"runner-user", "", "the daemon's user, the only one besides root that -runner-listen serves"},
    {"runner-exits", "",
     "with -runner or -runner-listen: the folder where the runner's keepers record how runs ended "
     "(default installer.exits.d in the state folder)"},
    {"run-timeout", "",
     "time limits of runs by action, as ACTION=DURATION[,ACTION=DURATION...] (for example "
     "start=30m,downloadImage=2h); a run past its limit is stopped (default none)"},
    {"kill-grace", "10s", "how long a cancelled or timed-out run has between SIGTERM and SIGKILL"},
    {"version", "false", "print the version and exit", true},
};

// Every relative path of the options is taken from where the process was started, whenever it
// is used: the product's folder becomes the working directory. (-state-dir is made absolute
// where it is chosen.)
platform::ParsedFlags pathsFromStartFolder(platform::ParsedFlags flags) {
    for (const char* name :
         {"tls-cert", "tls-key", "first-install-code", "runner", "runner-listen", "runner-exits"}) {
        std::string& path = flags.values.at(name);
        if (!path.empty()) path = std::filesystem::absolute(path).lexically_normal().string();
    }
    return flags;
}

// Under systemd the folder is the runner unit's own: inside the daemon's StateDirectory, systemd
// would hand it to the daemon's user along with the rest.
std::string runnerExitDir(const platform::ParsedFlags& flags, const std::string& stateDir) {
    if (!flags.Given("runner-exits")) return installer::RunExitDir(stateDir);
    return flags.Value("runner-exits");
}

// With -product-dir, that folder becomes the working directory; one that cannot be ends the
// process with one line naming what to change.
void enterProductDir(const platform::ParsedFlags& flags) {
    if (!flags.Given("product-dir")) return;
    const auto entered = installer::EnterProductDir(flags.Value("product-dir"));
    if (!entered) {
        die("cannot start: " + entered.error().text + "; set " +
                installer::SettingToChange("product-dir", "INSTALLER_PRODUCT_DIR") + "\n",
            kConfigErrorStatus);
    }
}

// The root runner: none of the daemon's start-up (no token, no stage, no port), only the keepers
// of the runs the daemon asks for, in the product's folder.
int runRunner(const platform::ParsedFlags& flags) {
    const std::string& user = flags.Value("runner-user");
    const passwd* pw = user.empty() ? nullptr : ::getpwnam(user.c_str());
    if (!pw) {
        die(user.empty() ? "cannot start: -runner-listen needs -runner-user\n"
                         : "cannot start: no user " + user + "\n",
            kConfigErrorStatus);
    }
    installer::RunServiceOptions options{.socketPath = flags.Value("runner-listen"),
                                         .daemonUid = pw->pw_uid,
                                         .daemonGid = pw->pw_gid,
                                         .daemonUser = user};
    options.stateDir = installer::ChooseStateDir(
        flags.Value("state-dir"), std::getenv("STATE_DIRECTORY"), platform::GetExecDir());
    options.exitDir = runnerExitDir(flags, options.stateDir);
    enterProductDir(flags);
    if (const auto prepared = installer::PrepareExitDir(options); !prepared) {
        die("runner: cannot start: " + prepared.error().text + "\n", kConfigErrorStatus);
    }
    setenv("InstallServiceServer", "ON", 1);
    die("runner: " + installer::ServeRunRequests(options).text + "\n");
}

// The time limits and the grace of the options; a value that is not one ends the process with
// one line, as a bad option does.
runs::RunnerOptions stopOptions(const platform::ParsedFlags& flags) {
    runs::RunnerOptions options;
    const auto limits = installer::ParseRunTimeouts(flags.Value("run-timeout"));
    if (!limits) die("invalid value for flag -run-timeout: " + limits.error().text + "\n");
    const auto grace = installer::ParseKillGrace(flags.Value("kill-grace"));
    if (!grace) die("invalid value for flag -kill-grace: " + grace.error().text + "\n");
    options.timeLimits = *limits;
    options.killGrace = *grace;
    return options;
}

// Checks what the options ask of the host before anything is written: the product's folder
// (which becomes the working directory) and the certificate. Ends the process with
// kConfigErrorStatus and one line on standard error when something cannot work.
std::shared_ptr<platform::TlsContext> applyConfig(const platform::ParsedFlags& flags) {
    const std::string& cert = flags.Value("tls-cert");
    const std::string& key = flags.Value("tls-key");
    enterProductDir(flags);
    if (cert.empty() && key.empty()) return nullptr;
    if (cert.empty() || key.empty()) {
        die("cannot start: -tls-cert and -tls-key go together\n", kConfigErrorStatus);
    }
    const installer::TlsFiles files =
        installer::FindTlsFiles(cert, key, std::getenv("CREDENTIALS_DIRECTORY"));
    try {
        return std::make_shared<platform::TlsContext>(files.cert, files.key);
    } catch (const std::exception& e) {
        std::string hint = installer::UnreadableTlsFileHint(files.cert);
        if (hint.empty()) hint = installer::UnreadableTlsFileHint(files.key);
        die(std::string("cannot start: ") + (hint.empty() ? e.what() : hint) + "\n",
            kConfigErrorStatus);
    }
}

// A daemon started by hand where the control script is not runs nothing: every action would
// fail. It serves all the same (the files, the runs), but says once where it looked.
void warnWithoutScript(const platform::ParsedFlags& flags) {
    if (flags.Given("runner") || flags.Given("product-dir")) return;
    std::error_code ec;
    const std::string here = std::filesystem::current_path(ec).string();
    if (ec || installer::CheckProductDir(here)) return;
    installer::PrintLog({.ServiceName = "main",
                         .Message = "No executable service.sh in " + here +
                                    ": every action will fail; start the daemon in the "
                                    "product's folder or give -product-dir",
                         .Level = runs::LevelText(runs::Level::Error)});
}

// A renewed certificate is taken without a restart; a broken one leaves the one in use.
void reloadOnHangup(const std::shared_ptr<platform::TlsContext>& tls) {
    platform::CallOnSignal(SIGHUP, [tls] {
        platform::NotifyManager("RELOADING=1");
        // Ready again whatever the reload came to: the server never stopped serving.
        struct Ready {
            ~Ready() { platform::NotifyManager("READY=1"); }
        } const ready;
        try {
            tls->Reload();
            installer::PrintLog({.ServiceName = "TlsReload",
                                 .Message = "Certificate read anew from " + tls->CertFile(),
                                 .Level = runs::LevelText(runs::Level::Info)});
        } catch (const std::exception& e) {
            installer::PrintLog(
                {.ServiceName = "TlsReload",
                 .Message = std::string("Keeping the certificate in use: ") + e.what(),
                 .Level = runs::LevelText(runs::Level::Error)});
        }
    });
}

// How long readiness waits for the runner's answer.
constexpr std::chrono::seconds kRunnerWait{5};

// Tells the service manager the daemon is ready once it listens and, with a runner, once the
// runner answers; until then the status says what it waits for. By hand (no manager) nothing
// waits: the daemon serves as soon as it listens. A runner that stays away does not hold the
// start past kRunnerWait: the daemon is then ready without it, and says so.
void notifyReady(const platform::ParsedFlags& flags, const std::string& address) {
    if (!std::getenv("NOTIFY_SOCKET")) return;
    const std::string serving = "READY=1\nSTATUS=Serving on " + address;
    if (!flags.Given("runner")) {
        platform::NotifyManager(serving);
        return;
    }
    std::thread([socket = flags.Value("runner"), serving] {
        // A runner that stays away (stopped, or failed on its configuration) must not hold the
        // daemon's start forever: past kRunnerWait the daemon is ready without it, says so, and
        // goes on asking.
        const auto giveUp = std::chrono::steady_clock::now() + kRunnerWait;
        bool readyWithout = false;
        for (;;) {
            const auto answered = installer::PingRunner(socket);
            if (answered) break;
            const std::string why = answered.error().text;
            if (!readyWithout && std::chrono::steady_clock::now() >= giveUp) {
                readyWithout = true;
                platform::NotifyManager("READY=1\nSTATUS=Serving without the runner at " + socket +
                                        ": " + why);
            } else if (!readyWithout) {
                platform::NotifyManager("STATUS=waiting for the runner at " + socket + ": " + why);
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        platform::NotifyManager(serving);
    }).detach();
}

// Set once a stop was asked for, before the server stops accepting.
std::atomic<bool> stopping = false;

// How long a stop waits for requests whose script is running.
constexpr std::chrono::seconds kStopGrace{10};
// How long a stop waits for event streams to send their last event.
constexpr std::chrono::seconds kStreamsEndWait{1};

// A service manager's stop (or Ctrl-C) lets replies in progress go out: no new connections,
// waiting ones closed, running requests finished within kStopGrace.
void stopOnSignal(int sig, platform::HttpServer& server) {
    platform::CallOnSignal(sig, [&server, sig] {
        if (stopping.exchange(true)) return;
        platform::NotifyManager("STOPPING=1");
        installer::PrintLog({.ServiceName = "main",
                             .Message = std::string("Stopping on ") + sigabbrev_np(sig),
                             .Level = runs::LevelText(runs::Level::Info)});
        server.Close();
    });
}

}  // namespace

// glibc's default threshold above which a block gets its own mapping.
constexpr int kMmapThresholdBytes = 128 << 10;

int main(int argc, char** argv) {
    // The daemon starts itself as the keeper of each background run.
    if (argc > 1 && std::string_view(argv[1]) == runs::kKeeperFlag) {
        const auto keeper = runs::ParseKeeperArgs(argc, argv);
        if (!keeper) return 2;
        return runs::KeepRun(*keeper);
    }
    // A closed standard output or a client gone mid-reply must cost a failed write, never the
    // process.
    ::signal(SIGPIPE, SIG_IGN);
    // A file size limit makes a write of a record or an output fail, not the daemon.
    ::signal(SIGXFSZ, SIG_IGN);
    // glibc raises its mmap threshold to the size of each big block freed, after which big
    // blocks come from arenas that keep them resident once freed. Pinned at its default, every
    // big buffer (a long header, a form, a reply) goes back to the system when it is freed.
    ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);

    // The records and the runner that keeps them live as long as the process.
    static const installer::DaemonLog daemonLog;
    static std::unique_ptr<runs::Journal> journal;
    static std::unique_ptr<runs::Runner> runner;
    // Counted by every connection thread, read by /metrics.
    static runs::RequestCounts requests;

    // Read first, since the options say where the token lives; acted on in the order below.
    const platform::ParsedFlags flags = pathsFromStartFolder(
        platform::ParseFlags(argc > 0 ? argv[0] : "installer-server", kFlags,
                             std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)));
    if (!flags.exit && flags.On("version")) {
        std::printf("installer-server %s\n", INSTALLER_VERSION);
        return 0;
    }
    if (!flags.exit && flags.Given("runner-listen")) return runRunner(flags);
    // Taken before any child starts, so that none sees the variables that pass them.
    std::vector<platform::ManagedSocket> managed = platform::TakeManagedSockets();

    std::optional<platform::ServeMux> mux;
    std::optional<platform::HttpServer> server;
    std::shared_ptr<platform::TlsContext> tls;
    std::string address;
    // Held until the process ends, however it ends.
    platform::UniqueFd stateLock;
    try {
        // Made absolute before the product's folder becomes the working directory.
        const std::string stateDir = installer::ChooseStateDir(
            flags.Value("state-dir"), std::getenv("STATE_DIRECTORY"), platform::GetExecDir());
        runs::RunnerOptions runnerOptions;
        if (!flags.exit) {
            runnerOptions = stopOptions(flags);
            tls = applyConfig(flags);
            installer::TrustProxies(platform::ProxySet(flags.Value("trusted-proxy")));
            // Before any thread starts, so that a hangup reaches only the thread that reloads
            // and a stop only the thread that stops.
            if (tls) platform::BlockSignal(SIGHUP);
            platform::BlockSignal(SIGTERM);
            platform::BlockSignal(SIGINT);
        }

        // Connections are threads and descriptors: let the hard limit, not the default soft
        // one, cap them. Before any thread, which may start scripts.
        platform::RaiseDescriptorLimit();
        installer::InitPaths(stateDir);
        // A second daemon on the folder would write over the first's records and stage. Taken
        // before the token, so that two first starts cannot each make one.
        stateLock = installer::LockStateDir(stateDir);
        if (!stateLock) {
            if (flags.exit) {
                std::fputs(flags.stderr_text.c_str(), stderr);
                return flags.status;
            }
            die("state folder " + stateDir + ": in use by another installer-server\n");
        }
        installer::GenToken();
        installer::GenReadonlyToken();
        installer::OrFailFile(installer::CheckStage());
        // An empty value, as a unit's unset variable gives, asks for no code.
        if (!flags.exit && !flags.Value("first-install-code").empty()) {
            installer::InitSetupCode(flags.Value("first-install-code"));
        }
        // Records live beside the stage, in the state folder.
        journal = std::make_unique<runs::Journal>(stateDir, daemonLog);
        // A root runner's keepers record runs' ends where the daemon cannot write.
        if (flags.Given("runner")) journal->UseExitDir(runnerExitDir(flags, stateDir));
        journal->Load();
        if (flags.Given("runner")) {
            // Every run goes to the root runner: this process starts nothing itself.
            runnerOptions.startKeeper =
                [socket = flags.Value("runner")](
                    const std::string& id, const std::vector<std::string>& words,
                    const runs::StopRules& rules) -> platform::Result<pid_t> {
                if (words.empty()) return platform::Fail("not an action of the control script");
                installer::RunRequest request{id, {installer::Fixed(words.front())}};
                for (std::size_t i = 1; i < words.size(); ++i) {
                    request.words.push_back(installer::Value(words[i]));
                }
                if (rules.limit) request.timeLimitMs = rules.limit->count();
                request.killGraceMs = rules.grace.count();
                return installer::AskRunner(socket, installer::EncodeRunRequest(request));
            };
            runnerOptions.cancelKeeper = [socket = flags.Value("runner")](const std::string& id) {
                return installer::AskRunnerToCancel(socket, id);
            };
        }
        runner = std::make_unique<runs::Runner>(*journal, daemonLog, std::move(runnerOptions));

        setenv("InstallServiceServer", "ON", 1);

        if (flags.exit) {
            std::fputs(flags.stderr_text.c_str(), stderr);
            return flags.status;
        }

        // Only a daemon that goes on to serve takes up the runs a restart left going.
        runner->ResumeRuns();
        // The figures of the metrics that live outside the journal; the server and the counts
        // of requests are made after the routes, and live as long as they do.
        runs::MetricsSources metrics{
            .knownActions = installer::KnownActions(),
            .backgroundBusy = [] { return runner->Busy(); },
            .connections = [&server] { return server->Connections(); },
            .requests = &requests,
            .version = INSTALLER_VERSION,
        };
        mux.emplace(routes(*runner, *journal, std::move(metrics)));
        for (auto& pattern : mux->Patterns()) requests.AddRoute(std::move(pattern));
        const std::string& listen = flags.Value("listen");
        address = platform::JoinHostPort(listen.empty() ? "0.0.0.0" : listen, flags.Value("port"));
        installer::PrintLog({.ServiceName = "main",
                             .Message = "Server Listen " + address,
                             .Level = runs::LevelText(runs::Level::Info)});
        warnWithoutScript(flags);

        platform::ServerOptions serverOptions;
        // The server's own notices (a failed handshake, connections reclaimed) are log lines
        // like every other; a handler that fails is told on standard error, with its trace.
        serverOptions.error_log = [](std::string_view text) {
            if (text.starts_with("http: ")) text.remove_prefix(6);
            if (text.ends_with('\n')) text.remove_suffix(1);
            installer::PrintLog({.ServiceName = "HttpServer",
                                 .Message = std::string(text),
                                 .Level = runs::LevelText(runs::Level::Error)});
        };
        serverOptions.panic_log = [](std::string_view text) {
            static_cast<void>(platform::WriteAll(STDERR_FILENO, text));
        };
        if (const auto watchdog = platform::WatchdogPeriod()) {
            serverOptions.alive = [] { platform::NotifyManager("WATCHDOG=1"); };
            serverOptions.alive_period = *watchdog;
        }
        server.emplace(
            [&mux](ResponseWriter& w, Request& r) {
                const std::string_view route = mux->ServeHTTP(w, r);
                requests.Count(route, w.Status());
            },
            serverOptions);
        if (tls) {
            const std::string& named = flags.Value("tls-cert");
            installer::PrintLog(
                {.ServiceName = "main",
                 .Message =
                     "Serving HTTPS with the certificate " + named +
                     (tls->CertFile() == named ? "" : ", handed over by the service manager"),
                 .Level = runs::LevelText(runs::Level::Info)});
            server->UseTls(tls);
        }
        // Under the service manager the socket is its: a restart refuses no connection.
        if (!managed.empty()) {
            server->Adopt(std::move(managed.front().fd), address);
        } else {
            server->Listen(address);
        }
        notifyReady(flags, address);
        if (tls) reloadOnHangup(tls);
        stopOnSignal(SIGTERM, *server);
        stopOnSignal(SIGINT, *server);
    } catch (const std::system_error& e) {
        die(std::string("panic: ") + e.what() + "\n");
    } catch (const std::exception& e) {
        die(std::string(e.what()) + "\n");
    }

    try {
        server->Serve();
    } catch (const std::exception& e) {
        if (!stopping.load()) die(std::string("panic: ") + e.what() + "\n");
    }
    if (!stopping.load()) die("panic: http: Server closed\n");
    // Before the connections are shut, so that each stream's last event reaches its client.
    runs::EndStreams(kStreamsEndWait);
    // Keepers go on with their runs; a restarted daemon follows them again.
    const bool clean = server->Shutdown(kStopGrace);
    installer::PrintLog({.ServiceName = "main",
                         .Message = clean ? "Stopped"
                                          : "Stopped with requests still running after " +
                                                std::to_string(kStopGrace.count()) + "s",
                         .Level = runs::LevelText(clean ? runs::Level::Info : runs::Level::Error)});
    die("", 0);
}
