#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "common/auth.hpp"
#include "common/command.hpp"
#include "common/log.hpp"
#include "common/request.hpp"
#include "platform/exec_dir.hpp"
#include "platform/file_server.hpp"
#include "platform/flags.hpp"
#include "platform/http_server.hpp"
#include "platform/serve_mux.hpp"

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

// Connections are threads and descriptors: let the hard limit, not the default soft one, cap
// them.
void raiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        common::InitPaths(platform::GetExecDir());
        common::GenToken();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    common::StartAsyncExecOutput();

    setenv("InstallServiceServer", "ON", 1);

    const auto flags =
        platform::ParsePortFlag(argc > 0 ? argv[0] : "installer-server",
                                std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (flags.exit) {
        std::fputs(flags.stderr_text.c_str(), stderr);
        return flags.status;
    }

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

    const std::string address = "0.0.0.0:" + flags.port;
    common::PrintLog(
        {.ServiceName = "main", .Message = "Server Listen " + address, .Level = common::kInfo});

    raiseDescriptorLimit();
    try {
        platform::ListenAndServe(address,
                                 [&mux](ResponseWriter& w, Request& r) { mux.ServeHTTP(w, r); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "panic: %s\n", e.what());
        return 2;
    }
}
