#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/endpoint_fixture.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string tokenIn(const fs::path& file) {
    std::string token = ReadFile(file);
    if (!token.empty() && token.back() == '\n') token.pop_back();
    return token;
}

int modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The samples of an exposition, by name and labels as written, with their values.
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

// Runs a shell command line; its exit status, with what it wrote in output.
int runShell(const std::string& command, std::string& output) {
    char templ[] = "/tmp/metrics-e2e-XXXXXX";
    const int fd = ::mkstemp(templ);
    if (fd < 0) return -1;
    ::close(fd);
    const int status = std::system((command + " >" + templ + " 2>&1").c_str());
    output = ReadFile(templ);
    ::unlink(templ);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool havePromtool() {
    std::string ignored;
    return runShell("command -v promtool", ignored) == 0;
}

// Sends the exposition to promtool's linter; its verdict, with what it said.
int promtoolCheckMetrics(const std::string& text, std::string& said) {
    char templ[] = "/tmp/metrics-e2e-XXXXXX";
    const int fd = ::mkstemp(templ);
    if (fd < 0) return -1;
    ::close(fd);
    WriteFile(templ, text);
    const int status = runShell(std::string("promtool check metrics <") + templ, said);
    ::unlink(templ);
    return status;
}

constexpr const char* kMaintenanceActions[] = {"start",
                                               "downloadImage",
                                               "downloadLatestImage",
                                               "install",
                                               "check",
                                               "checkStartImage",
                                               "checkHealth",
                                               "update",
                                               "listImage",
                                               "checkServerLatest",
                                               "checkImage",
                                               "status",
                                               "stop",
                                               "log",
                                               "consoleLog",
                                               "serverInfo",
                                               "asyncOutput"};

class Tokens : public EndpointTest {
  protected:
    void SetUp() override {
        EndpointTest::SetUp();
        readonly_ = tokenIn(server_->dir() / "installer.readonly.token");
    }

    HttpResponse Get(const std::string& target, const std::string& token) const {
        return server_->Get(target, {"Authorization: Bearer " + token});
    }
    // Waits for the run to end, reading as the operator; its record then.
    Json WaitEnded(const std::string& id) const {
        Json r;
        WaitUntil([&] {
            r = Json::parse(Get("/runs/" + id, token_).body, nullptr, false);
            return r.is_object() && r.value("state", "running") != "running";
        });
        return r;
    }
    std::size_t Records() const {
        return Json::parse(Get("/runs?limit=1000", token_).body)["runs"].size();
    }
    std::string Metrics(const std::string& token) const {
        const HttpResponse res = Get("/metrics", token);
        EXPECT_EQ(res.status, 200) << res.raw;
        EXPECT_EQ(res.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        return res.body;
    }

    std::string readonly_;
};

// The read-only token reads every record, output and stream and the metrics, and starts
// nothing: every action of /installer is refused with the endpoint's own refusal, however the
// token comes, and no run is recorded nor any call of the script made.
TEST_F(Tokens, ReadOnlyTokenReadsEverythingAndStartsNothing) {
    ASSERT_EQ(readonly_.size(), 64u);
    ASSERT_NE(readonly_, token_);
    Behave("downloadImage", 0, "echo pulled one; echo pulled two\n");
    const Reply pulled = Maintenance("action=downloadImage");
    ASSERT_EQ(pulled.code, 100000) << pulled.http.raw;
    const std::string id = pulled.http.Header("x-run-id");
    ASSERT_EQ(WaitEnded(id).value("state", ""), "succeeded");

    const std::string wantOutput = "pulled one\npulled two\n";
    for (const std::string& token : {readonly_, token_}) {
        SCOPED_TRACE(token == readonly_ ? "read-only" : "operator");
        const HttpResponse list = Get("/runs", token);
        EXPECT_EQ(list.status, 200);
        EXPECT_EQ(Json::parse(list.body)["runs"][0]["id"], id);
        EXPECT_EQ(server_->Get("/runs?token=" + token).status, 200);
        const HttpResponse record = Get("/runs/" + id, token);
        EXPECT_EQ(record.status, 200);
        EXPECT_EQ(Json::parse(record.body)["state"], "succeeded");
        const HttpResponse output = Get("/runs/" + id + "/output", token);
        EXPECT_EQ(output.status, 200);
        EXPECT_EQ(output.body, wantOutput);
        const HttpResponse stream =
            server_->Get("/runs/" + id + "/output",
                         {"Authorization: Bearer " + token, "Accept: text/event-stream"});
        EXPECT_EQ(stream.status, 200);
        EXPECT_NE(stream.body.find("id: 1\ndata: pulled two\n\n"), std::string::npos) << stream.raw;
        EXPECT_NE(stream.body.find("event: end\n"), std::string::npos) << stream.raw;
        EXPECT_NE(Metrics(token).find("installer_runs_total{"), std::string::npos);
    }
    for (const std::string& target :
         {std::string("/runs"), "/runs/" + id, std::string("/metrics")}) {
        SCOPED_TRACE(target);
        for (const std::string& token : {std::string(), std::string("wrong")}) {
            // Without any token the list holds the open first installation's runs alone.
            if (target == "/runs" && token.empty()) {
                const HttpResponse list = server_->Get(target);
                EXPECT_EQ(list.status, 200);
                EXPECT_EQ(list.body, "{\"runs\":[]}\n");
                continue;
            }
            const HttpResponse res =
                server_->Get(target, token.empty() ? std::vector<std::string>{}
                                                   : std::vector{"Authorization: Bearer " + token});
            EXPECT_EQ(res.status, 403);
            EXPECT_EQ(res.Header("content-type"), "application/json");
            EXPECT_EQ(res.body, "{\"error\":\"wrong or missing token\"}\n");
        }
    }

    ClearCalls();
    const std::size_t recordsBefore = Records();
    const std::string refusal =
        "{\"code\":999999,\"message\":[\"Token verification failed, you can obtain it through "
        "the file installer.token in the same directory as the installation manager\"]}\n";
    for (const char* action : kMaintenanceActions) {
        SCOPED_TRACE(action);
        const std::string query = std::string("action=") + action + "&service=web&addr=a";
        const HttpResponse asForm = server_->Get("/installer?token=" + readonly_ + "&" + query);
        const HttpResponse asBody = server_->Request(
            "POST", "/installer", {"Content-Type: application/x-www-form-urlencoded"},
            "token=" + readonly_ + "&" + query);
        const HttpResponse asBearer =
            server_->Get("/installer?" + query, {"Authorization: Bearer " + readonly_});
        for (const HttpResponse* res : {&asForm, &asBody, &asBearer}) {
            EXPECT_EQ(res->status, 403) << res->raw;
            EXPECT_EQ(res->body, refusal);
            EXPECT_EQ(res->Header("x-run-id"), "");
        }
    }
    EXPECT_EQ(Records(), recordsBefore);
    // A call the operator makes now is the first the script sees since the refusals.
    Behave("status", 0);
    EXPECT_EQ(Maintenance("action=status").code, 100000);
    EXPECT_TRUE(WaitForCall({"status"}));
    EXPECT_EQ(Calls(), (std::vector<std::vector<std::string>>{{"status"}}));
    EXPECT_EQ(Records(), recordsBefore + 1);
    EXPECT_TRUE(server_->WaitForLog("TokenRefused"));
}

// Both token files are their owner's alone and outlive a restart; the log says where each is and
// never what it holds.
TEST(TokenFiles, ArePrivateAndKeptAcrossARestart) {
    fs::path dir;
    std::string token, readonly;
    {
        Server first;
        dir = first.dir();
        token = tokenIn(dir / "installer.token");
        readonly = tokenIn(dir / "installer.readonly.token");
        ASSERT_EQ(readonly.size(), 64u);
        EXPECT_NE(token, readonly);
        EXPECT_EQ(modeOf(dir / "installer.token"), 0600);
        EXPECT_EQ(modeOf(dir / "installer.readonly.token"), 0600);
        EXPECT_TRUE(first.WaitForLog("The read-only token is ready, it is kept in the file " +
                                     (dir / "installer.readonly.token").string()));
        EXPECT_EQ(first.Stdout().find(readonly), std::string::npos);
        first.Kill();
        Server second(ServerOptions{.reuse_dir = dir});
        EXPECT_EQ(tokenIn(dir / "installer.token"), token);
        EXPECT_EQ(tokenIn(dir / "installer.readonly.token"), readonly);
        EXPECT_EQ(second.Get("/metrics", {"Authorization: Bearer " + readonly}).status, 200);
        EXPECT_EQ(modeOf(dir / "installer.readonly.token"), 0600);
    }
}

// A read-only token file that holds the operator's token would let a reader start runs: the
// daemon refuses to start on it, naming the file.
TEST(TokenFiles, ReadOnlyFileHoldingTheOperatorsTokenStopsTheStart) {
    ServerOptions options;
    options.prepare = [](const fs::path& dir) {
        WriteFile(dir / "installer.token", "SameSecret\n");
        WriteFile(dir / "installer.readonly.token", "SameSecret\n");
    };
    options.wait_listen = false;
    Server server(options);
    EXPECT_EQ(server.WaitExit(), 2);
    EXPECT_NE(server.Stderr().find("installer.readonly.token"), std::string::npos)
        << server.Stderr();
    EXPECT_EQ(server.Stderr().find("SameSecret"), std::string::npos);
}

// After a success and a failure the metrics count them by action and state, also after a
// restart, and promtool accepts what the daemon exposes.
TEST_F(Tokens, MetricsCountRunsByActionAndStateAndPassPromtool) {
    Behave("status", 0);
    EXPECT_EQ(Maintenance("action=status").code, 100000);
    Behave("status", 3);
    EXPECT_NE(Maintenance("action=status").code, 100000);
    Behave("checkHealth", 0);
    Maintenance("action=checkHealth");
    // An action no endpoint knows starts nothing and adds no label.
    Maintenance("action=" + Encode("made\"up\nname"));

    const auto check = [&](const std::string& text) {
        const auto s = samples(text);
        const std::map<std::string, std::string> want = {
            {R"(installer_runs_total{action="status",state="succeeded"})", "1"},
            {R"(installer_runs_total{action="status",state="failed"})", "1"},
            {R"(installer_runs_total{action="checkHealth",state="succeeded"})", "1"},
            {R"(installer_run_duration_seconds_count{action="status"})", "2"},
            {R"(installer_background_busy)", "0"},
            {R"(installer_build_info{version=")" INSTALLER_VERSION R"("})", "1"},
        };
        for (const auto& [name, value] : want) {
            const auto it = s.find(name);
            ASSERT_NE(it, s.end()) << name << " missing from\n" << text;
            EXPECT_EQ(it->second, value) << name;
        }
        EXPECT_EQ(text.find("made"), std::string::npos);
        EXPECT_NE(
            s.count(R"(installer_run_last_end_timestamp_seconds{action="status",state="failed"})"),
            0u);
    };
    const std::string text = Metrics(readonly_);
    check(text);
    const auto s = samples(text);
    // Four requests to /installer went well, this one to /metrics is not counted yet, and the
    // scrape connection itself is open.
    EXPECT_EQ(s.at(R"(installer_http_requests_total{route="/installer",code="2xx"})"), "4");
    EXPECT_GE(std::stoi(s.at("installer_connections_open")), 1);
    EXPECT_EQ(s.at("installer_connections_reclaimed_total"), "0");

    // The first daemon's folder goes with it: it stays until the second has ended.
    std::unique_ptr<Server> first = std::move(server_);
    first->Kill();
    server_ = std::make_unique<Server>(ServerOptions{.reuse_dir = first->dir()});
    check(Metrics(readonly_));
    server_.reset();
    first.reset();

    if (!havePromtool()) {
        GTEST_SKIP() << "promtool is missing (Debian's prometheus package: scripts/bootstrap "
                        "test): the exposition was not linted";
    }
    std::string said;
    EXPECT_EQ(promtoolCheckMetrics(text, said), 0) << said << "\n" << text;
}

// The example scrape configuration and alert rules are what Prometheus accepts.
TEST(PrometheusExamples, PassPromtool) {
    if (!havePromtool()) {
        GTEST_SKIP() << "promtool is missing (Debian's prometheus package: scripts/bootstrap "
                        "test): the examples were not checked";
    }
    const fs::path examples = fs::path(INSTALLER_SOURCE_DIR) / "examples" / "prometheus";
    std::string said;
    EXPECT_EQ(runShell("promtool check rules " + (examples / "alerts.yml").string(), said), 0)
        << said;
    // From the examples' folder: the configuration names its rule and target files beside it.
    EXPECT_EQ(
        runShell("cd " + examples.string() + " && promtool check config prometheus.yml", said), 0)
        << said;
}

}  // namespace
}  // namespace e2e
