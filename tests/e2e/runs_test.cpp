/*
 * Drives a real daemon over HTTP and checks what it records about the runs it starts: how they
 * ended, what they printed, who may read them and what survives a kill. Most tests start a run
 * through an endpoint, take its id from the x-run-id header of the reply and read the record, the
 * list or the output back under /runs. Background runs go on after that reply, so their records
 * are polled until the state is no longer "running". The scripts written to behave/ in the
 * server's folder steer what an action does and must be there before the request. Tests that need
 * a restart, a resource limit or their own arguments build their own Server.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "e2e/endpoint_fixture.hpp"
#include "runs/record.hpp"

namespace e2e {
namespace {

using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// Adds reads of /runs that carry the fixture's token. Tests of access without it go to
// server_->Get directly, since Api adds the token to whatever it is given.
class Runs : public EndpointTest {
  protected:
    // The headers are taken by value, so the token line is appended to a copy and the caller's
    // list stays as it was.
    HttpResponse Api(const std::string& target, std::vector<std::string> headers = {}) const {
        headers.push_back("Authorization: Bearer " + token_);
        return server_->Get(target, headers);
    }
    // Parsing runs with exceptions off: a body that is not JSON comes back as a discarded value,
    // which is no object. Callers that may meet one must ask is_object() first, because value()
    // throws on anything else.
    Json Record(const std::string& id) const {
        const HttpResponse res = Api("/runs/" + id);
        EXPECT_EQ(res.status, 200) << res.raw;
        return Json::parse(res.body, nullptr, false);
    }
    // Waits for the run to end; its record then.
    Json WaitEnded(const std::string& id, std::chrono::milliseconds timeout = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
        Json r;
        // The record is asked for at least once, even with a timeout of zero. When the time runs
        // out the last record is returned as it is, still "running", so it is the caller's check
        // of the state that fails.
        do {
            r = Record(id);
            // An object without a state, such as an error body, ends the wait at once: the default
            // "" differs from "running".
            if (r.is_object() && r.value("state", "") != "running") return r;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return r;
    }
};

// Every way a run can end is recorded with its state and exit code, synchronous or not.
TEST_F(Runs, RecordsSayHowEachRunEnded) {
    struct Case {
        const char* name;
        std::string query;
        std::string word;    // steered through behave/
        std::string script;  // its body there
        std::string state;
        // Json and not int, so that null can be expected too: a script that ends itself with kill
        // -9 has exit_code null and signal "killed", while exit 3 has 3 and a null signal.
        Json exitCode;
        Json signal;
        std::string reasonPart;
    };
    // The two "cannot start" cases put %00 into a value. It decodes to a NUL byte, which no
    // program argument can hold, so the run fails before any script is reached; their word is
    // empty and no script is written for them.
    const Case cases[] = {
        {"sync success", "action=status", "status", "echo ok", "succeeded", 0, nullptr, ""},
        {"sync exit 3", "action=status", "status", "echo no; exit 3", "failed", 3, nullptr, ""},
        {"sync killed", "action=status", "status", "kill -9 $$", "failed", nullptr, "killed", ""},
        {"sync cannot start", "action=install&addr=a%00b", "", "", "failed", nullptr, nullptr,
         "NUL"},
        {"background exit 3", "action=downloadImage", "downloadImage", "echo pulling; exit 3",
         "failed", 3, nullptr, ""},
        {"background success", "action=downloadImage", "downloadImage", "echo pulled", "succeeded",
         0, nullptr, ""},
        {"background killed", "action=downloadImage", "downloadImage", "kill -TERM $$", "failed",
         nullptr, "terminated", ""},
        {"background cannot start", "action=downloadImage&service=a%00b", "", "", "failed", nullptr,
         nullptr, "invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.word.empty()) {
            WriteFile(server_->dir() / "behave" / (c.word + ".sh"), c.script + "\n");
        }
        // A background start is taken once the last background run has swapped its lists.
        Reply reply;
        // Only 100001 is tried again. Any other code ends the wait, also that of a run that could
        // not start, since such a run has a record to check as well. The reply lives outside the
        // lambda because the id is taken from the last try.
        EXPECT_TRUE(WaitUntil([&] {
            reply = Maintenance(c.query);
            return reply.code != 100001;
        }));
        const std::string id = reply.http.Header("x-run-id");
        ASSERT_EQ(id.size(), 16u) << reply.http.raw;
        const Json r = WaitEnded(id);
        EXPECT_EQ(r.value("state", ""), c.state) << r.dump();
        EXPECT_EQ(r["exit_code"], c.exitCode);
        EXPECT_EQ(r["signal"], c.signal);
        if (!c.reasonPart.empty()) {
            EXPECT_NE(r.value("reason", "").find(c.reasonPart), std::string::npos) << r.dump();
        }
        EXPECT_EQ(r["endpoint"], "/installer");
        EXPECT_TRUE(r["ended_at"].is_string());
        // The default of -1 makes a record without a duration fail here.
        EXPECT_GE(r.value("duration_ms", -1), 0);
    }
    // The list is newest first and can be filtered and paged.
    const Json all = Json::parse(Api("/runs?limit=1000").body);
    ASSERT_GE(all["runs"].size(), 8u);
    // Newest first means that the ids fall strictly from one entry to the next when compared as
    // text. The strict comparison also rules out a run listed twice.
    for (std::size_t i = 1; i < all["runs"].size(); ++i) {
        EXPECT_GT(all["runs"][i - 1]["id"].get<std::string>(), all["runs"][i]["id"]);
    }
    // Four of the cases above ran downloadImage, so a page of two leaves older ones for the next
    // request. The id given as before is itself left out: every run of the next page must have a
    // smaller id, and the filter must still hold there.
    const Json page = Json::parse(Api("/runs?limit=2&action=downloadImage").body);
    ASSERT_EQ(page["runs"].size(), 2u);
    const std::string before = page["runs"][1]["id"];
    const Json next = Json::parse(Api("/runs?limit=10&action=downloadImage&before=" + before).body);
    EXPECT_FALSE(next["runs"].empty());
    for (const auto& r : next["runs"]) {
        EXPECT_EQ(r["action"], "downloadImage");
        EXPECT_LT(r["id"].get<std::string>(), before);
    }
}

TEST_F(Runs, TheApiNeedsTheTokenAndAnswersInJson) {
    struct Case {
        std::string target;
        std::vector<std::string> headers;
        int status;
    };
    // The scheme word counts in either case, and the token may come in the query instead of a
    // header. A limit of 0 is refused with 400 just as one that is no number.
    const Case cases[] = {
        // Without any token, while the first installation is open, the list holds its runs
        // alone (none here); its event stream needs the token all the same.
        {"/runs", {}, 200},
        {"/runs", {"Accept: text/event-stream"}, 403},
        {"/runs", {"Authorization: Bearer wrong"}, 403},
        {"/runs", {"Authorization: Bearer " + token_}, 200},
        {"/runs", {"Authorization: bearer " + token_}, 200},
        {"/runs?token=" + token_, {}, 200},
        {"/runs/0000000000000000", {"Authorization: Bearer " + token_}, 404},
        {"/runs?limit=x", {"Authorization: Bearer " + token_}, 400},
        {"/runs?limit=0", {"Authorization: Bearer " + token_}, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResponse res = server_->Get(c.target, c.headers);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.Header("content-type"), "application/json");
        const Json body = Json::parse(res.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << res.body;
        // The key "error" is there exactly when the status is not 200, so a client can tell the
        // two kinds of reply apart by the body alone.
        EXPECT_EQ(body.contains("error"), c.status != 200);
    }
    // Wrong guesses cost the log one line a second, however many there are.
    for (int i = 0; i < 20; ++i) server_->Get("/runs", {"Authorization: Bearer wrong"});
    std::size_t refused = 0;
    const std::string log = server_->Stdout();
    for (auto at = log.find("TokenRefused"); at != std::string::npos;
         at = log.find("TokenRefused", at + 1)) {
        ++refused;
    }
    // The upper bound is three and not one: the refusals from the table above are counted too, and
    // the requests may run across the edge of a second.
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, 3u);
}

// Reads Server-Sent Events from a raw connection until the "end" event or the timeout.
struct Events {
    // The event's id and its data, in the order of arrival. The "end" event is kept apart, so the
    // size of this list is the number of output lines received.
    std::vector<std::pair<std::string, std::string>> lines;  // id, data
    // Stays null when no "end" event came, which is why tests ask is_object() before they rely on
    // it.
    Json end;
    std::string raw;
};

// An empty token sends none.
Events ReadEvents(const Server& server, const std::string& target, const std::string& token,
                  const std::string& lastEventId = {}, std::chrono::milliseconds timeout = 10s) {
    // The whole reply is gathered first and split into events afterwards. A failed connect gives
    // back an empty result, which the callers' checks on the number of lines then catch.
    Events ev;
    const int fd = server.Connect();
    if (fd < 0) return ev;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    if (!lastEventId.empty()) req += "Last-Event-ID: " + lastEventId + "\r\n";
    req += "\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // Each recv gives up after 200 ms, so the loop gets to look at its deadline again. Without
    // this a silent server would hold the test past its timeout.
    const timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto deadline = std::chrono::steady_clock::now() + e2e::Scaled(timeout);
    char buf[4096];
    // The loop ends when the server closes the connection or the deadline passes. A recv that
    // merely timed out returns a negative number and is tried again.
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n > 0) ev.raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto body = ev.raw.find("\r\n\r\n");
    // The view points into ev.raw, so raw must not change while events are being cut from it. A
    // reply without the blank line after its headers leaves the view empty and yields no events.
    std::string_view rest =
        body == std::string::npos ? std::string_view() : std::string_view(ev.raw).substr(body + 4);
    while (!rest.empty()) {
        const auto end = rest.find("\n\n");
        // An event whose closing blank line has not come is left out, as it may be incomplete.
        if (end == std::string_view::npos) break;
        const std::string_view event = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        std::string id, data, name;
        std::size_t at = 0;
        while (at < event.size()) {
            auto eol = event.find('\n', at);
            if (eol == std::string_view::npos) eol = event.size();
            const std::string_view field = event.substr(at, eol - at);
            at = eol + 1;
            if (field.starts_with("id: ")) id = field.substr(4);
            if (field.starts_with("data: ")) data = field.substr(6);
            if (field.starts_with("event: ")) name = field.substr(7);
        }
        // The name is tested before the id, so an "end" event that carries an id is still not
        // counted as a line. Blocks with neither, such as comments, are dropped.
        if (name == "end") {
            ev.end = Json::parse(data, nullptr, false);
        } else if (!id.empty()) {
            ev.lines.emplace_back(id, data);
        }
    }
    return ev;
}

// The script needs about a second for its five lines, so the first reader has to follow a run that
// is still writing. The second reader comes after the end and is served from what was kept.
TEST_F(Runs, EventStreamFollowsARunAndResumesWithoutLossOrRepeats) {
    WriteFile(server_->dir() / "behave" / "downloadImage.sh",
              "for i in 0 1 2 3 4; do echo line $i; sleep 0.2; done; exit 4\n");
    const Reply reply = Maintenance("action=downloadImage");
    const std::string id = reply.http.Header("x-run-id");
    ASSERT_FALSE(id.empty());

    const Events all = ReadEvents(*server_, "/runs/" + id + "/output", token_);
    ASSERT_EQ(all.lines.size(), 5u) << all.raw;
    for (std::size_t i = 0; i < all.lines.size(); ++i) {
        EXPECT_EQ(all.lines[i].first, std::to_string(i));
        EXPECT_EQ(all.lines[i].second, "line " + std::to_string(i));
    }
    ASSERT_TRUE(all.end.is_object()) << all.raw;
    EXPECT_EQ(all.end["exit_code"], 4);
    EXPECT_EQ(all.end["state"], "failed");
    EXPECT_EQ(all.end["lines"], 5);

    // Resuming after the third line gives exactly the rest.
    const Events rest = ReadEvents(*server_, "/runs/" + id + "/output", token_, "2");
    ASSERT_EQ(rest.lines.size(), 2u);
    EXPECT_EQ(rest.lines[0], (std::pair<std::string, std::string>{"3", "line 3"}));
    EXPECT_EQ(rest.lines[1], (std::pair<std::string, std::string>{"4", "line 4"}));

    // The plain output is the text the script wrote.
    const HttpResponse text = Api("/runs/" + id + "/output");
    EXPECT_EQ(text.status, 200);
    EXPECT_EQ(text.body, "line 0\nline 1\nline 2\nline 3\nline 4\n");
}

// The wizard has no token, yet must learn how its start ended: a run of /firstinstaller is open
// to read while that endpoint is, and nothing else is.
TEST_F(Runs, FirstInstallRunsAreReadableWithoutTheTokenOnlyWhileTheEndpointIsOpen) {
    WriteFile(server_->dir() / "behave" / "startall.sh", "echo up web; echo db failed; exit 3\n");
    const Reply start = First("action=start");
    ASSERT_EQ(start.code, 100000) << start.http.raw;
    const std::string first = start.http.Header("x-run-id");
    ASSERT_EQ(first.size(), 16u);
    // The run must have ended before the cases start, since each open case expects its exit code 3
    // and its complete output.
    ASSERT_EQ(WaitEnded(first).value("state", ""), "failed");
    const std::string maintenance = Maintenance("action=status").http.Header("x-run-id");
    ASSERT_EQ(maintenance.size(), 16u);
    // Counts the log lines about reading the stage. The count is taken anew in each case, after
    // the stage file is planted, so that only what the reads of that case add can change it.
    const auto stageLogLines = [this] {
        std::size_t n = 0;
        const std::string log = server_->Stdout();
        for (auto at = log.find("InitStage-Get"); at != std::string::npos;
             at = log.find("InitStage-Get", at + 1)) {
            ++n;
        }
        return n;
    };

    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> stage;  // plants the stage file
        bool open;
    };
    // The text is captured by value because the returned lambda is called after word() has
    // returned. The path is cleared first, so that it does not matter whether a file or a folder
    // was there before.
    const auto word = [](std::string text) {
        return [text](const std::filesystem::path& p) {
            std::filesystem::remove_all(p);
            WriteFile(p, text);
        };
    };
    // Only an empty stage file and StageInstall leave the reads open. A known word with a newline
    // after it, or a folder in the file's place, counts as closed and not as "not installed".
    const Case cases[] = {
        {"not installed", word(""), true},
        {"installed, not started", word("StageInstall"), true},
        {"closed by a passed health check", word("StageStart"), false},
        {"an unknown word", word("StageStart\n"), false},
        {"an unusable stage file",
         [](const std::filesystem::path& p) {
             std::filesystem::remove_all(p);
             std::filesystem::create_directory(p);
         },
         false},
    };
    const std::string refusal = "{\"error\":\"wrong or missing token\"}\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.stage(server_->dir() / "installer.stage");
        const std::size_t stageLines = stageLogLines();

        const HttpResponse record = server_->Get("/runs/" + first);
        const HttpResponse output = server_->Get("/runs/" + first + "/output");
        if (c.open) {
            EXPECT_EQ(record.status, 200) << record.raw;
            EXPECT_EQ(Json::parse(record.body, nullptr, false)["exit_code"], 3);
            EXPECT_EQ(output.body, "up web\ndb failed\n");
            const Events events = ReadEvents(*server_, "/runs/" + first + "/output", "");
            ASSERT_EQ(events.lines.size(), 2u) << events.raw;
            EXPECT_EQ(events.lines[1].second, "db failed");
            EXPECT_EQ(events.end["exit_code"], 3) << events.raw;
        } else {
            EXPECT_EQ(record.status, 403);
            EXPECT_EQ(record.body, refusal);
            EXPECT_EQ(output.status, 403);
            // A refusal is an ordinary reply even when an event stream was asked for, so a plain
            // Get can check its status and body.
            const HttpResponse events =
                server_->Get("/runs/" + first + "/output", {"Accept: text/event-stream"});
            EXPECT_EQ(events.status, 403);
            EXPECT_EQ(events.body, refusal);
        }
        // The list, while open: the first installation's runs alone.
        const HttpResponse list = server_->Get("/runs");
        if (c.open) {
            EXPECT_EQ(list.status, 200);
            // The id is looked for with its quotes, so that only a whole JSON string matches.
            EXPECT_NE(list.body.find("\"" + first + "\""), std::string::npos) << list.body;
            EXPECT_EQ(list.body.find("\"" + maintenance + "\""), std::string::npos) << list.body;
        } else {
            EXPECT_EQ(list.status, 403);
            EXPECT_EQ(list.body, refusal);
        }
        // Neither a run of the maintenance endpoint nor a run that does not exist.
        for (const std::string& target :
             {"/runs/" + maintenance, "/runs/" + maintenance + "/output",
              std::string("/runs/0000000000000000")}) {
            SCOPED_TRACE(target);
            const HttpResponse res = server_->Get(target);
            // A run that does not exist is refused with the same 403 and body as one that may not
            // be read, so the reply does not tell which ids exist. With the token the same id
            // gives 404.
            EXPECT_EQ(res.status, 403);
            EXPECT_EQ(res.body, refusal);
        }
        // The token still reads everything; and the reads cost the log no stage lines.
        EXPECT_EQ(Api("/runs/" + first).status, 200);
        EXPECT_EQ(Api("/runs/" + maintenance).status, 200);
        EXPECT_EQ(stageLogLines(), stageLines);
    }
    EXPECT_TRUE(server_->WaitForLog("TokenRefused | Wrong or missing token from 127.0.0.1"));
}

// A restart of the daemon, even a SIGKILL, neither ends a background run nor lets a second one
// start; the run's output keeps arriving and its end is recorded.
TEST(RunsAcrossRestarts, ABackgroundRunOutlivesTheDaemon) {
    Server first;
    const auto dir = first.dir();
    std::filesystem::create_directories(dir / "behave");
    WriteFile(dir / "behave" / "startall.sh",
              "echo before; while [ ! -f go ]; do sleep 0.05; done; echo after; exit 3\n");
    std::string token = ReadFile(dir / "installer.token");
    // Drops the last byte of the file, which is not part of the token as a query takes it. The
    // file must not be empty, as pop_back on an empty string is undefined.
    token.pop_back();
    const auto call = [&token](const Server& s, const std::string& action) {
        return ToReply(s.Get("/installer?token=" + token + "&action=" + action));
    };
    const Reply started = call(first, "start");
    ASSERT_EQ(started.code, 100000);
    const std::string id = started.http.Header("x-run-id");
    // Tries the predicate at least once and then every 50 ms. This test has no fixture to borrow a
    // wait from.
    const auto until = [](auto pred) {
        const auto deadline = std::chrono::steady_clock::now() + e2e::Scaled(10s);
        do {
            if (pred()) return true;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    };
    // Waiting for the first line makes sure that the script is under way and its output is kept
    // before the daemon is killed.
    ASSERT_TRUE(until([&] { return call(first, "asyncOutput").message == Strings{"before"}; }));
    ::kill(first.pid(), SIGKILL);
    first.Kill();

    // The second daemon takes over the same folder and with it the token file and the records, so
    // the token read above is used on.
    Server second(ServerOptions{.reuse_dir = dir});
    EXPECT_EQ(call(second, "start").code, 100001);
    EXPECT_TRUE(until([&] { return call(second, "asyncOutput").message == Strings{"before"}; }));
    // While it runs, its record counts the output so far.
    const Json running = Json::parse(second.Get("/runs/" + id + "?token=" + token).body);
    EXPECT_EQ(running["state"], "running");
    EXPECT_EQ(running["lines"], 1);
    // "before" and its newline: 6 + 1 bytes.
    EXPECT_EQ(running["bytes"], 7);
    // Ends the script's loop. The script asks for the file by a relative name, so this relies on
    // it running in the server's folder.
    WriteFile(dir / "go", "");
    EXPECT_TRUE(until([&] {
        return call(second, "asyncOutput").message == Strings{"before", "after"};
    }));
    Json record;
    EXPECT_TRUE(until([&] {
        record = Json::parse(second.Get("/runs/" + id + "?token=" + token).body, nullptr, false);
        return record.is_object() && record.value("state", "") != "running";
    }));
    EXPECT_EQ(record["state"], "failed");
    EXPECT_EQ(record["exit_code"], 3);
    EXPECT_EQ(record["lines"], 2);
    // Its lists swap as after any run: a new start is then taken.
    std::string next;
    // Each try is a real start, and only the one answered with 100000 counts. The file go is still
    // there, so the new run leaves its loop at once and ends by itself.
    EXPECT_TRUE(until([&] {
        const Reply r = call(second, "start");
        next = r.http.Header("x-run-id");
        return r.code == 100000;
    }));
    // It ends before the folder goes.
    EXPECT_TRUE(until([&] {
        // The default is "running" here, so an object without a state keeps the wait going, the
        // reverse of WaitEnded.
        return Json::parse(second.Get("/runs/" + next + "?token=" + token).body, nullptr, false)
                   .value("state", "running") != "running";
    }));
}

// Killed at any moment while writing records, the daemon's journal always loads; a torn last
// line is skipped with a warning.
TEST(RunsAcrossRestarts, TheJournalAlwaysLoadsAfterAKill) {
    // A fixed seed gives the same delays on each run of the test, though where in a write the kill
    // falls still depends on the machine.
    std::mt19937 rng(4242);
    Server first;
    first.Kill();
    const auto dir = first.dir();
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        Server server(ServerOptions{.reuse_dir = dir});
        std::string token = ReadFile(dir / "installer.token");
        token.pop_back();
        std::vector<std::future<HttpResponse>> inflight;
        for (int i = 0; i < 4; ++i) {
            inflight.push_back(std::async(std::launch::async, [&server, &token] {
                return server.Get("/installer?token=" + token + "&action=status");
            }));
        }
        // Between 0 and 29 ms, so that some kills fall before the runs have started and others
        // while their records are being written.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
        ::kill(server.pid(), SIGKILL);
        // The replies do not matter, as a killed daemon may send none. The requests must be over,
        // though, before the server and the token they refer to go away at the end of the round.
        for (auto& f : inflight) f.get();
        server.Kill();
    }
    // A torn line, as a kill in the middle of a write would leave.
    {
        std::ofstream journal(dir / "installer.runs", std::ios::app);
        // It has no closing quote, brace or newline, so a record simply appended after it would
        // share its line.
        journal << "{\"id\":\"1a2b";
    }
    Server last(ServerOptions{.reuse_dir = dir});
    std::string token = ReadFile(dir / "installer.token");
    token.pop_back();
    const HttpResponse list = last.Get("/runs?limit=1000&token=" + token);
    EXPECT_EQ(list.status, 200);
    const Json runs = Json::parse(list.body, nullptr, false);
    ASSERT_TRUE(runs.is_object());
    // Runs cut off by a kill must have been given an end by now: a record left at "running" would
    // keep its readers waiting for ever.
    for (const auto& r : runs["runs"]) EXPECT_NE(r["state"], "running") << r.dump();
    EXPECT_NE(last.Stdout().find("RunRecords | Skipping line"), std::string::npos);
    // Records appended after the torn line are whole.
    const Reply after = ToReply(last.Get("/installer?token=" + token + "&action=status"));
    EXPECT_EQ(
        Json::parse(last.Get("/runs/" + after.http.Header("x-run-id") + "?token=" + token).body)
            .value("state", ""),
        "succeeded");
    // The daemon is stopped before its folder is removed, so that it cannot write there meanwhile.
    // With the error code a failed removal does not throw.
    last.Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST_F(Runs, OldOutputsAreRemovedAndOnlyTheNewestKept) {
    // Six more than the 50 outputs that are kept, so the six oldest runs must lose theirs.
    for (int i = 0; i < 56; ++i) ASSERT_EQ(Maintenance("action=status").code, 100000);
    std::size_t files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(server_->dir() / "installer.runs.d")) {
        // The comparison gives a bool, which adds 1 for an output file and 0 for anything else.
        files += entry.path().extension() == ".out";
    }
    EXPECT_EQ(files, 50u);
    const Json runs = Json::parse(Api("/runs?limit=100").body);
    ASSERT_EQ(runs["runs"].size(), 56u);
    EXPECT_TRUE(runs["runs"][0]["output_kept"].get<bool>());
    // The list is newest first, so index 55 is the oldest run. Its record stays and says that the
    // output is gone, and asking for that output gives 404.
    EXPECT_FALSE(runs["runs"][55]["output_kept"].get<bool>());
    EXPECT_EQ(Api("/runs/" + runs["runs"][55]["id"].get<std::string>() + "/output").status, 404);
}

// An anonymous request with a huge value makes a small record and a small list, while the
// script still gets the whole value. One argument of execve holds at most 128 KiB: a larger value
// cannot start the script, and its record is as small.
TEST_F(Runs, AHugeValueMakesASmallRecordAndTheScriptGetsItWhole) {
    struct Case {
        std::size_t bytes;
        std::int64_t code;
    };
    // 100 << 10 is 102400 bytes, below the 131072 that one argument may hold, so the script
    // starts. 1 << 20 is 1048576 and the start fails with 100002, yet leaves a record too.
    const Case cases[] = {{100 << 10, 100000}, {1 << 20, 100002}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string addr(c.bytes, 'a');
        const HttpResponse res = server_->Request(
            "POST", "/firstinstaller", {"Content-Type: application/x-www-form-urlencoded"},
            "action=install&addr=" + addr);
        ASSERT_EQ(ToReply(res).code, c.code) << res.raw.substr(0, 500);
        if (c.code == 100000) {
            const auto calls = Calls();
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back(), (std::vector<std::string>{"install", addr}));
        }
        const HttpResponse record = Api("/runs/" + res.Header("x-run-id"));
        EXPECT_LE(record.body.size(), runs::kMaxRecordJsonBytes);
        const Json r = Json::parse(record.body);
        EXPECT_EQ(r["truncated"], true);
        // The sizes are those of the full words, not of what the record kept: for the first case 7
        // + 102400 = 102407.
        EXPECT_EQ(r["words_bytes"], std::string("install").size() + addr.size());
        EXPECT_GT(r["command_bytes"].get<std::size_t>(), addr.size());
        EXPECT_TRUE(r["command"].get<std::string>().ends_with(runs::kCutMarker));
    }
    const HttpResponse list = Api("/runs?limit=1000");
    EXPECT_EQ(Json::parse(list.body)["runs"].size(), std::size(cases));
    EXPECT_LE(list.body.size(), std::size(cases) * runs::kMaxRecordJsonBytes);
}

// The list is byte for byte each record's own reply joined, with its length declared, however
// many sends it takes: records whose values are at their bound make it several sends long.
TEST_F(Runs, TheListIsEachRecordsOwnReplyJoined) {
    const std::string addr(runs::kMaxRecordWordsBytes, 'a');
    // The value alone is as long as the bound, so the word install and the number take each run's
    // words past it. The number also makes each run's value different.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(Maintenance("action=install&addr=" + addr + std::to_string(i)).code, 100000);
    }
    const HttpResponse list = Api("/runs?limit=1000");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.Header("content-length"), std::to_string(list.body.size()));
    // Guards the test itself: 40 records have to average more than 6553 bytes, or the list would
    // be too short to need several sends.
    EXPECT_GT(list.body.size(), std::size_t{256} << 10);
    const Json runs = Json::parse(list.body)["runs"];
    ASSERT_EQ(runs.size(), 40u);
    std::string joined = "{\"runs\":[";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::string one = Api("/runs/" + runs[i]["id"].get<std::string>()).body;
        ASSERT_TRUE(one.ends_with('\n'));
        // A single record's reply ends with a newline, while the list has just one at its very
        // end. The comparison below is on text, not on parsed JSON, so the order of keys and the
        // spacing must agree as well.
        one.pop_back();
        if (i > 0) joined += ',';
        joined += one;
    }
    joined += "]}\n";
    EXPECT_EQ(list.body, joined);
}

// Under a file size limit a run's output is cut where the limit falls, and neither the daemon
// nor the run is killed for it.
TEST(RunsUnderAFileSizeLimit, TheOutputIsCutAndNothingIsKilled) {
    // The limit is inherited from the process that starts the daemon. The old value is kept and
    // put back once the server is up, so that later tests do not run under the small one.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Set once the executable is copied, so that the daemon and its keepers inherit it.
    Server server(ServerOptions{.prepare = [](const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir / "behave");
        // Three million characters without a newline and then one newline: a single line far
        // longer than the limit.
        WriteFile(dir / "behave" / "status.sh", "head -c 3000000 /dev/zero | tr '\\0' x; echo\n");
        WriteFile(dir / "behave" / "downloadImage.sh",
                  "head -c 3000000 /dev/zero | tr '\\0' y; echo\n");
        rlimit small{};
        ::getrlimit(RLIMIT_FSIZE, &small);
        // Only the soft limit is lowered, to 1048576 bytes. The hard limit stays, because a
        // process without privileges could not raise it again afterwards.
        small.rlim_cur = 1 << 20;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::string token = ReadFile(server.dir() / "installer.token");
    token.pop_back();
    const auto record = [&](const std::string& id) {
        Json r;
        const auto deadline = std::chrono::steady_clock::now() + e2e::Scaled(20s);
        do {
            r = Json::parse(server.Get("/runs/" + id + "?token=" + token).body, nullptr, false);
            if (r.is_object() && r.value("state", "running") != "running") break;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return r;
    };
    for (const std::string action : {"status", "downloadImage"}) {
        SCOPED_TRACE(action);
        const Reply reply = ToReply(server.Get("/installer?token=" + token + "&action=" + action));
        EXPECT_EQ(reply.code, 100000);
        const Json r = record(reply.http.Header("x-run-id"));
        // A write past the limit raises SIGXFSZ, which by default kills the writer. A run that
        // succeeded with its output marked as cut shows that the script went on to its end.
        EXPECT_EQ(r["state"], "succeeded") << r.dump();
        EXPECT_EQ(r["output_cut"], true);
    }
    // Signal 0 is not delivered; the call only tells whether the process still exists.
    EXPECT_EQ(::kill(server.pid(), 0), 0);
    for (const auto& entry :
         std::filesystem::directory_iterator(server.dir() / "installer.runs.d")) {
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    }
}

// Any client could name its own address in X-Forwarded-For, through a proxy that passes the
// header on, and write what looks like a whole log line there.
TEST(RunOrigin, ForwardedForCountsOnlyFromATrustedProxyAndOnlyAsAnAddress) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string header;
        std::string want;  // forwarded_for, and "(for ...)" in the RunRequest line
    };
    // Starts like an address but goes on as a log line would. As a whole it is no address, so
    // nothing of it may reach the record or the log.
    const std::string forged = "203.0.113.9 /installer action=stop run 0000000000000001";
    // In a list of addresses the last one counts, since that is the one the nearest proxy added;
    // those before it are whatever the client sent. The header counts only when the peer itself,
    // here the local host, is among the proxies named in the arguments.
    const Case cases[] = {
        {"no trusted proxy", {}, "203.0.113.9", ""},
        {"peer not trusted", {"-trusted-proxy", "192.0.2.1"}, "203.0.113.9", ""},
        {"trusted peer",
         {"-trusted-proxy", "192.0.2.1,127.0.0.1"},
         "198.51.100.1, 203.0.113.9",
         "203.0.113.9"},
        {"trusted peer, forged line", {"-trusted-proxy", "127.0.0.1"}, forged, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(ServerOptions{.args = c.args});
        std::string token = ReadFile(server.dir() / "installer.token");
        token.pop_back();
        const HttpResponse status =
            server.Get("/firstinstaller?action=status", {"X-Forwarded-For: " + c.header});
        const std::string id = status.Header("x-run-id");
        ASSERT_FALSE(id.empty()) << status.raw;
        const Json record = Json::parse(server.Get("/runs/" + id + "?token=" + token).body);
        EXPECT_EQ(record.value("forwarded_for", ""), c.want);
        // The log line may arrive later than the reply, so it is waited for before the log is
        // copied.
        ASSERT_TRUE(server.WaitForLog(" action=status run " + id));
        const std::string log = server.Stdout();
        EXPECT_EQ(log.find("action=stop"), std::string::npos) << log;
        EXPECT_EQ(log.find("(for "),
                  c.want.empty() ? std::string::npos : log.find("(for " + c.want + ")"))
            << log;
        // A refused token names the same client.
        EXPECT_EQ(server.Get("/runs?token=wrong", {"X-Forwarded-For: " + c.header}).status, 403);
        ASSERT_TRUE(server.WaitForLog("Wrong or missing token from 127.0.0.1"));
        // Only what was logged after the first copy is looked at, so the line of the status run
        // above cannot stand in for that of the refusal.
        const std::string refused = server.Stdout().substr(log.size());
        EXPECT_EQ(refused.find("(for "),
                  c.want.empty() ? std::string::npos : refused.find("(for " + c.want + ")"))
            << refused;
    }
}

// One bad entry refuses the whole list, even after a valid one. The daemon ends without opening
// its port, so the Server must not wait for that. No token file may exist afterwards: the
// arguments are checked before the token is made.
TEST(RunOrigin, TrustedProxyThatIsNotAnAddressStopsTheStartWithStatus2) {
    Server server(
        ServerOptions{.args = {"-trusted-proxy", "127.0.0.1,proxy.local"}, .wait_listen = false});
    EXPECT_EQ(server.WaitExit(), 2);
    EXPECT_EQ(server.Stderr(), "trusted proxy proxy.local: not an IP address\n");
    EXPECT_FALSE(std::filesystem::exists(server.dir() / "installer.token"));
}

}  // namespace
}  // namespace e2e
