// Stopping runs: POST /runs/ID/cancel and the time limits of -run-timeout, both carried out by
// the run's keeper (or, for a script the daemon runs itself, by the daemon), SIGTERM to the
// script's whole process group and SIGKILL after -kill-grace.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/endpoint_fixture.hpp"
#include "e2e/harness.hpp"
#include "e2e/task_limit.hpp"

namespace e2e {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A script line that starts a child in the background, which holds the output open and would
// outlive the script, and notes its pid.
constexpr const char* kBackgroundChild = "sleep 300 & echo $! > child.pid\n";

// Whether a process is gone: no longer there, or a zombie nobody has reaped yet.
bool gone(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

// A daemon in a folder that may outlive it, so that the test can start another on it.
class Stopping : public ::testing::Test {
  protected:
    void Start(std::vector<std::string> args, const fs::path& reuse = {}) {
        // The first daemon owns the folder and ends the keepers with it: it goes last.
        if (server_) earlier_.push_back(std::move(server_));
        ServerOptions options{.args = std::move(args), .reuse_dir = reuse};
        server_ = std::make_unique<Server>(options);
        fs::create_directories(server_->dir() / "behave");
        token_ = ReadFile(server_->dir() / "installer.token");
        if (!token_.empty() && token_.back() == '\n') token_.pop_back();
    }
    void TearDown() override {
        server_.reset();
        earlier_.clear();
    }

    void Script(const std::string& word, const std::string& body) const {
        WriteFile(server_->dir() / "behave" / (word + ".sh"), body);
    }
    Reply Action(const std::string& query) const {
        return ToReply(server_->Get("/installer?token=" + token_ + "&" + query));
    }
    // A background action, once the last background run has given back its slot.
    std::string StartBackground(const std::string& query) const {
        Reply reply;
        EXPECT_TRUE(WaitUntil([&] {
            reply = Action(query);
            return reply.code != 100001;
        }));
        EXPECT_EQ(reply.code, 100000) << reply.http.raw;
        return reply.http.Header("x-run-id");
    }
    HttpResponse Cancel(const std::string& id, std::vector<std::string> headers = {},
                        const std::string& body = {}) const {
        if (headers.empty()) headers.push_back("Authorization: Bearer " + token_);
        return server_->Request("POST", "/runs/" + id + "/cancel", headers, body);
    }
    Json Record(const std::string& id) const {
        return Json::parse(server_->Get("/runs/" + id, {"Authorization: Bearer " + token_}).body,
                           nullptr, false);
    }
    Json WaitEnded(const std::string& id, std::chrono::milliseconds timeout = 20s) const {
        Json r;
        EXPECT_TRUE(WaitUntil(
            [&] {
                r = Record(id);
                return r.is_object() && r.value("state", "running") != "running";
            },
            timeout, 50ms))
            << r.dump();
        return r;
    }
    // Waits until the script wrote what marks that it runs.
    bool WaitFile(const std::string& name) const {
        return WaitUntil([&] { return !ReadFile(server_->dir() / name).empty(); });
    }
    pid_t ChildPid() const { return std::stoi(ReadFile(server_->dir() / "child.pid")); }

    std::unique_ptr<Server> server_;
    std::vector<std::unique_ptr<Server>> earlier_;
    std::string token_;
};

// The script and the child it left in the background both end; the record says who stopped it;
// the background slot frees only with the run's end, after which a start is taken.
TEST_F(Stopping, CancelEndsTheScriptAndItsBackgroundChildAndFreesTheSlot) {
    Start({});
    Script("downloadImage", std::string(kBackgroundChild) +
                                "echo started > started\n"
                                "for i in $(seq 1200); do sleep 0.05; done\n");
    const std::string id = StartBackground("action=downloadImage");
    ASSERT_TRUE(WaitFile("started"));
    const pid_t child = ChildPid();
    ASSERT_FALSE(gone(child));

    const HttpResponse res = Cancel(id);
    EXPECT_EQ(res.status, 202) << res.raw;
    EXPECT_EQ(res.Header("content-type"), "application/json");
    const Json accepted = Json::parse(res.body, nullptr, false);
    EXPECT_EQ(accepted.value("id", ""), id);
    EXPECT_EQ(accepted.value("state", ""), "running");

    const Json r = WaitEnded(id);
    EXPECT_EQ(r["state"], "cancelled") << r.dump();
    EXPECT_EQ(r["signal"], "terminated");
    EXPECT_EQ(r["exit_code"], nullptr);
    EXPECT_EQ(r["reason"], "cancelled by 127.0.0.1");
    EXPECT_EQ(r["time_limit_ms"], nullptr);
    EXPECT_TRUE(WaitUntil([&] { return gone(child); }));
    EXPECT_TRUE(server_->WaitForLog("RunCancel | 127.0.0.1 cancel run " + id + ": asked to stop"));
    // Once ended, the slot is free again.
    Script("downloadImage", "echo again\n");
    const std::string next = StartBackground("action=downloadImage");
    EXPECT_EQ(WaitEnded(next)["state"], "succeeded");

    // Refusals: only the operator's token may cancel, only a running run, only with POST.
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::vector<std::string> headers;
        std::string body;
        int status;
    };
    const std::string bearer = "Authorization: Bearer " + token_;
    // The read-only token reads runs, and never stops one.
    const std::string readOnly =
        "Authorization: Bearer " +
        ReadFile(server_->dir() / "installer.readonly.token").substr(0, 64);
    const std::string form = "Content-Type: application/x-www-form-urlencoded";
    const Case cases[] = {
        {"ended", "POST", "/runs/" + id + "/cancel", {bearer}, "", 409},
        {"ended, token in the body",
         "POST",
         "/runs/" + id + "/cancel",
         {form},
         "token=" + token_,
         409},
        {"unknown", "POST", "/runs/0123456789abcdef/cancel", {bearer}, "", 404},
        {"not an id", "POST", "/runs/x/cancel", {bearer}, "", 404},
        {"no token", "POST", "/runs/" + next + "/cancel", {"X-None: 1"}, "", 403},
        {"wrong token",
         "POST",
         "/runs/" + next + "/cancel",
         {"Authorization: Bearer nope"},
         "",
         403},
        {"no token, unknown run", "POST", "/runs/0123456789abcdef/cancel", {"X-None: 1"}, "", 403},
        {"read-only token", "POST", "/runs/" + next + "/cancel", {readOnly}, "", 403},
        {"GET", "GET", "/runs/" + id + "/cancel", {bearer}, "", 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse got = server_->Request(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(got.status, c.status) << got.raw;
        const Json error = Json::parse(got.body, nullptr, false);
        EXPECT_TRUE(error.is_object() && error["error"].is_string()) << got.raw;
    }
    EXPECT_TRUE(server_->WaitForLog("TokenRefused | Wrong or missing token from 127.0.0.1"));
    EXPECT_EQ(Record(id)["state"], "cancelled");
}

// A script that ignores SIGTERM is killed once the grace has passed.
TEST_F(Stopping, AScriptThatIgnoresTermIsKilledAfterTheGrace) {
    Start({"-kill-grace", "300ms"});
    Script("downloadImage",
           "trap '' TERM\necho started > started\nfor i in $(seq 1200); do sleep 0.05; done\n");
    const std::string id = StartBackground("action=downloadImage");
    ASSERT_TRUE(WaitFile("started"));
    ASSERT_EQ(Cancel(id).status, 202);
    const Json r = WaitEnded(id);
    EXPECT_EQ(r["state"], "cancelled") << r.dump();
    EXPECT_EQ(r["signal"], "killed");
}

// A synchronous run can be cancelled too: its request gets the reply of a script ended by a
// signal.
TEST_F(Stopping, ASynchronousRunCancelledRepliesAsASignalledScript) {
    Start({});
    Script("status", "kill -TERM $$\n");
    const Reply signalled = Action("action=status");
    Script("status", "echo started > started\nfor i in $(seq 1200); do sleep 0.05; done\n");
    auto pending = std::async(std::launch::async, [this] { return Action("action=status"); });
    ASSERT_TRUE(WaitFile("started"));
    std::string id;
    ASSERT_TRUE(WaitUntil([&] {
        const Json list = Json::parse(
            server_->Get("/runs?action=status&limit=1", {"Authorization: Bearer " + token_}).body,
            nullptr, false);
        if (!list.is_object() || list["runs"].empty()) return false;
        if (list["runs"][0]["state"] != "running") return false;
        id = list["runs"][0]["id"];
        return true;
    }));
    EXPECT_EQ(Cancel(id).status, 202);
    ASSERT_EQ(pending.wait_for(Scaled(20s)), std::future_status::ready);
    const Reply reply = pending.get();
    EXPECT_EQ(reply.http.Header("x-run-id"), id);
    EXPECT_EQ(reply.code, signalled.code);
    EXPECT_EQ(reply.http.body, signalled.http.body);
    const Json r = WaitEnded(id);
    EXPECT_EQ(r["state"], "cancelled") << r.dump();
    EXPECT_EQ(r["signal"], "terminated");
}

// Each named action's runs are stopped at their limit, background and synchronous; another
// action's run goes on past it.
TEST_F(Stopping, ATimeLimitEndsTheRunsOfItsActionOnly) {
    Start({"-run-timeout", "downloadImage=400ms,checkHealth=400ms", "-kill-grace", "5s"});
    Script("downloadImage",
           std::string(kBackgroundChild) + "for i in $(seq 1200); do sleep 0.05; done\n");
    Script("checkHealth", "for i in $(seq 1200); do sleep 0.05; done\n");
    Script("status", "sleep 1; echo slow but whole\n");

    const std::string id = StartBackground("action=downloadImage");
    const Json r = WaitEnded(id);
    EXPECT_EQ(r["state"], "timed_out") << r.dump();
    EXPECT_EQ(r["signal"], "terminated");
    EXPECT_EQ(r["reason"], "time limit of 400ms reached");
    EXPECT_EQ(r["time_limit_ms"], 400);
    EXPECT_TRUE(WaitUntil([&] { return gone(ChildPid()); }));

    const Reply health = Action("action=checkHealth");
    EXPECT_EQ(health.code, 100005) << health.http.raw;
    const Json h = Record(health.http.Header("x-run-id"));
    EXPECT_EQ(h["state"], "timed_out") << h.dump();
    EXPECT_EQ(h["time_limit_ms"], 400);

    const Reply status = Action("action=status");
    EXPECT_EQ(status.message, std::vector<std::string>{"slow but whole"});
    const Json s = Record(status.http.Header("x-run-id"));
    EXPECT_EQ(s["state"], "succeeded");
    EXPECT_EQ(s["time_limit_ms"], nullptr);
}

// A child that moved to a session of its own while holding the output escapes the process
// group's signals: it is killed after the grace all the same, the run ends as stopped and the
// slot frees. Background runs (the keeper's) and synchronous ones (the daemon's own) alike.
TEST_F(Stopping, AChildThatLeftTheGroupHoldingTheOutputIsStoppedAfterTheGrace) {
    Start({"-run-timeout", "checkHealth=400ms", "-kill-grace", "300ms"});
    const std::string escapes =
        "setsid sleep 300 & echo $! > child.pid\n"
        "echo started > started\n"
        "for i in $(seq 1200); do sleep 0.05; done\n";
    Script("downloadImage", escapes);
    Script("checkHealth", escapes);

    const std::string id = StartBackground("action=downloadImage");
    ASSERT_TRUE(WaitFile("started"));
    pid_t child = ChildPid();
    ASSERT_EQ(Cancel(id).status, 202);
    const Json r = WaitEnded(id, 10s);
    EXPECT_EQ(r["state"], "cancelled") << r.dump();
    EXPECT_TRUE(gone(child));
    Script("downloadImage", "echo again\n");
    EXPECT_EQ(WaitEnded(StartBackground("action=downloadImage"))["state"], "succeeded");

    fs::remove(server_->dir() / "started");
    const Reply health = Action("action=checkHealth");
    EXPECT_EQ(health.code, 100005) << health.http.raw;
    child = ChildPid();
    const Json h = Record(health.http.Header("x-run-id"));
    EXPECT_EQ(h["state"], "timed_out") << h.dump();
    EXPECT_TRUE(WaitUntil([&] { return gone(child); }));
}

// A service the run started detached from its output is the product's, not the run's: a run
// that ends by itself leaves it running.
TEST_F(Stopping, AServiceStartedDetachedOutlivesTheRunThatEndedByItself) {
    Start({"-kill-grace", "300ms"});
    Script("downloadImage", "setsid sleep 300 >/dev/null 2>&1 < /dev/null & echo $! > child.pid\n");
    const std::string id = StartBackground("action=downloadImage");
    EXPECT_EQ(WaitEnded(id)["state"], "succeeded");
    const pid_t service = ChildPid();
    EXPECT_FALSE(gone(service));
    ::kill(service, SIGKILL);
}

// A keeper that can start no thread (a full task limit) still carries out a cancel: the run ends
// cancelled and the slot frees, never a lost run with its script going on.
TEST_F(Stopping, AtAFullTaskLimitACancelStillStopsTheRun) {
    Start({"-kill-grace", "300ms"});
    Script("downloadImage",
           "echo $PPID > keeper.pid\necho started > started\n"
           "for i in $(seq 1200); do sleep 0.05; done\n");
    const std::string id = StartBackground("action=downloadImage");
    ASSERT_TRUE(WaitFile("started"));
    const pid_t keeper = std::stoi(ReadFile(server_->dir() / "keeper.pid"));
    ASSERT_NE(ReadFile("/proc/" + std::to_string(keeper) + "/cmdline").find("-keep-run"),
              std::string::npos);
    const TaskLimit limit(keeper);
    if (!limit.Holds()) GTEST_SKIP() << "no pids control group can be made here";
    ASSERT_EQ(Cancel(id).status, 202);
    const Json r = WaitEnded(id);
    EXPECT_EQ(r["state"], "cancelled") << r.dump();
}

// The keeper carries out both after the daemon that started the run is gone: the time limit it
// was given, and a cancel a later daemon asks for.
TEST_F(Stopping, CancelAndTimeLimitOutliveARestartOfTheDaemon) {
    const std::vector<std::string> args = {"-run-timeout", "downloadImage=1500ms"};
    Start(args);
    const fs::path dir = server_->dir();
    Script("downloadImage", "echo started > started\nfor i in $(seq 1200); do sleep 0.05; done\n");
    Script("downloadLatestImage",
           "echo started > started-latest\n"
           "for i in $(seq 1200); do sleep 0.05; done\n");
    const std::string limited = StartBackground("action=downloadImage");
    ASSERT_TRUE(WaitFile("started"));
    ::kill(server_->pid(), SIGKILL);
    server_->WaitExit();
    Start(args, dir);
    const Json r = WaitEnded(limited);
    EXPECT_EQ(r["state"], "timed_out") << r.dump();
    EXPECT_EQ(r["reason"], "time limit of 1.5s reached");

    const std::string cancelled = StartBackground("action=downloadLatestImage");
    ASSERT_TRUE(WaitFile("started-latest"));
    ::kill(server_->pid(), SIGKILL);
    server_->WaitExit();
    Start(args, dir);
    EXPECT_EQ(Cancel(cancelled).status, 202);
    const Json c = WaitEnded(cancelled);
    EXPECT_EQ(c["state"], "cancelled") << c.dump();
    EXPECT_EQ(c["reason"], "cancelled by 127.0.0.1");
    EXPECT_EQ(c["time_limit_ms"], nullptr);
}

// Bad values stop the start with one line and status 2, as bad options do.
TEST(StoppingOptions, BadValuesStopTheStart) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"-run-timeout", "start=90"},
         "invalid value for flag -run-timeout: \"90\" is not a "
         "duration such as 90s, 30m or 1h30m\n"},
        {{"-run-timeout", "start"},
         "invalid value for flag -run-timeout: \"start\" is not "
         "ACTION=DURATION\n"},
        {{"-run-timeout", "nosuch=1s"},
         "invalid value for flag -run-timeout: \"nosuch\" is not "
         "an action that runs the control script\n"},
        {{"-run-timeout", "start=0s"},
         "invalid value for flag -run-timeout: the time limit of "
         "\"start\" is 0\n"},
        {{"-run-timeout", "start=1s,start=2s"},
         "invalid value for flag -run-timeout: \"start\" "
         "is named twice\n"},
        {{"-kill-grace", "ten"},
         "invalid value for flag -kill-grace: \"ten\" is not a duration "
         "such as 90s, 30m or 1h30m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Server server(ServerOptions{.args = c.args, .wait_listen = false});
        EXPECT_EQ(server.WaitExit(), 2);
        EXPECT_EQ(server.Stderr(), c.line);
        EXPECT_FALSE(fs::exists(server.dir() / "installer.token"));
    }
    // Empty values, as the service's defaults file leaves them, are the defaults.
    Server server(ServerOptions{.args = {"-run-timeout", "", "-kill-grace", ""}});
    EXPECT_EQ(server.Get("/").status, 302);
}

}  // namespace
}  // namespace e2e
