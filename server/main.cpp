#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/auth.hpp"
#include "common/command.hpp"
#include "common/keeper.hpp"
#include "common/log.hpp"
#include "common/request.hpp"
#include "common/runs_api.hpp"
#include "platform/exec_dir.hpp"
#include "platform/flags.hpp"
#include "platform/http/file_server.hpp"
#include "platform/http/serve_mux.hpp"
#include "platform/http/server.hpp"
#include "platform/process.hpp"

namespace {

using platform::Request;
using platform::ResponseWriter;

// Page addresses of the single-page front end load its entry file.
void handleWebRoutes(ResponseWriter& w, Request& r) {
    platform::ServeFile(w, r, platform::GetExecDir() + "/dist/web/index.html");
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

// The route table, in its order.
platform::ServeMux routes(common::RunStore& runs) {
    platform::ServeMux mux;
    mux.Handle("/web/", platform::StripPrefix(
                            "/web/", platform::FileServer(platform::GetExecDir() + "/dist/web/")));
    mux.Handle("/channel", handleChannel);
    mux.Handle("/", handleRoot);
    mux.Handle("/installer", common::Installer);
    mux.Handle("/firstinstaller", common::FirstInstaller);
    mux.Handle("/web/setUrl", handleWebRoutes);
    mux.Handle("/web/init", handleWebRoutes);
    mux.Handle("/web/done", handleWebRoutes);
    mux.Handle("/runs", common::RunsApi(runs));
    mux.Handle("/runs/", common::RunsApi(runs));
    return mux;
}

// Connection threads may still be running: leave without running static destructors under them.
[[noreturn]] void die(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    // The daemon starts itself as the keeper of each background run.
    if (argc == 5 && std::string_view(argv[1]) == common::kKeeperFlag) {
        return common::KeepRun(argv[2], argv[3], argv[4]);
    }
    // A closed standard output or a client gone mid-reply must cost a failed write, never the
    // process.
    ::signal(SIGPIPE, SIG_IGN);

    // Lives as long as the process: detached runs use it until the end.
    static std::unique_ptr<common::RunStore> runs;
    std::optional<platform::ServeMux> mux;
    std::optional<platform::HttpServer> server;
    std::string address;
    try {
        // Connections are threads and descriptors: let the hard limit, not the default soft
        // one, cap them. Before any thread, which may start scripts.
        platform::RaiseDescriptorLimit();
        common::InitPaths(platform::GetExecDir());
        common::GenToken();
        common::CheckStage();
        // Records live beside the stage; the store lives as long as the process.
        runs = std::make_unique<common::RunStore>(platform::GetExecDir());
        runs->Load();
        common::InitRuns(*runs);

        setenv("InstallServiceServer", "ON", 1);

        const auto flags = platform::ParseStringFlag(
            argc > 0 ? argv[0] : "installer-server", {"port", "38881", "listen port"},
            std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
        if (flags.exit) {
            std::fputs(flags.stderr_text.c_str(), stderr);
            return flags.status;
        }

        mux.emplace(routes(*runs));
        address = "0.0.0.0:" + flags.value;
        common::PrintLog(
            {.ServiceName = "main", .Message = "Server Listen " + address, .Level = common::kInfo});

        server.emplace([&mux](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); });
        server->Listen(address);
    } catch (const std::system_error& e) {
        die(std::string("panic: ") + e.what() + "\n");
    } catch (const std::exception& e) {
        die(std::string(e.what()) + "\n");
    }

    try {
        server->Serve();
        die("panic: http: Server closed\n");
    } catch (const std::exception& e) {
        die(std::string("panic: ") + e.what() + "\n");
    }
}
