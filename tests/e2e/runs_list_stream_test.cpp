// The runs list as an event stream, followed from outside by a client that never polls.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/endpoint_fixture.hpp"

namespace e2e {
namespace {

using Json = nlohmann::json;

struct ListEvent {
    std::string name;
    std::string id;
    Json record;
};

// One open event stream, read an event at a time with a deadline.
class ListStream {
  public:
    ListStream(const Server& server, const std::string& target,
               const std::vector<std::string>& headers)
        : fd_(server.Connect()) {
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n";
        for (const auto& h : headers) req += h + "\r\n";
        req += "\r\n";
        if (fd_ >= 0) ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
        const timeval tv{0, 100000};
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~ListStream() {
        if (fd_ >= 0) ::close(fd_);
    }
    ListStream(const ListStream&) = delete;
    ListStream& operator=(const ListStream&) = delete;

    // The reply's head, once it has come.
    std::string Head(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
        while (buf_.find("\r\n\r\n") == std::string::npos && readSome(deadline)) {
        }
        const auto end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) return {};
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        return head;
    }

    // The next event (comments skipped), or nothing by the timeout.
    std::optional<ListEvent> Next(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
        for (;;) {
            const auto end = buf_.find("\n\n");
            if (end != std::string::npos) {
                const std::string text = buf_.substr(0, end);
                buf_.erase(0, end + 2);
                ListEvent ev;
                std::size_t at = 0;
                while (at < text.size()) {
                    auto eol = text.find('\n', at);
                    if (eol == std::string::npos) eol = text.size();
                    const std::string field = text.substr(at, eol - at);
                    at = eol + 1;
                    if (field.starts_with("event: ")) ev.name = field.substr(7);
                    if (field.starts_with("id: ")) ev.id = field.substr(4);
                    if (field.starts_with("data: ")) ev.record = Json::parse(field.substr(6));
                }
                if (!ev.name.empty()) return ev;
                continue;
            }
            if (!readSome(deadline)) return std::nullopt;
        }
    }

  private:
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        char chunk[4096];
        while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0) return false;
            if (n > 0) {
                buf_.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
        }
        return false;
    }

    int fd_;
    std::string buf_;
};

class RunsListStream : public EndpointTest {
  protected:
    std::vector<std::string> Auth() const { return {"Authorization: Bearer " + token_}; }
};

// A client learns of a new run and of its end as they happen, filtered by action when asked.
TEST_F(RunsListStream, TellsOfEachNewRunAndItsEnd) {
    WriteFile(server_->dir() / "behave" / "downloadImage.sh",
              std::string(kUntilReleased) + "echo pulled\n");
    WriteFile(server_->dir() / "behave" / "downloadImage.code", "5");
    ASSERT_EQ(Maintenance("action=status").code, 100000);  // before: only in the first records

    ListStream all(*server_, "/runs", Auth());
    ListStream statusOnly(*server_, "/runs?action=status", Auth());
    const std::string head = all.Head();
    EXPECT_NE(head.find("200"), std::string::npos) << head;
    EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Token-Access: operator"), std::string::npos) << head;
    ASSERT_FALSE(statusOnly.Head().empty());

    // Each starts with the newest records.
    auto first = all.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "run");
    EXPECT_EQ(first->record["action"], "status");
    EXPECT_EQ(first->record["state"], "succeeded");
    auto firstStatus = statusOnly.Next();
    ASSERT_TRUE(firstStatus);
    EXPECT_EQ(firstStatus->record["id"], first->record["id"]);

    const Reply pull = Maintenance("action=downloadImage");
    ASSERT_EQ(pull.code, 100000);
    const std::string id = pull.http.Header("x-run-id");
    auto started = all.Next();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->record["id"], id);
    EXPECT_EQ(started->record["state"], "running");
    EXPECT_GT(std::stoull(started->id), std::stoull(first->id));

    Release();
    auto ended = all.Next();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->record["id"], id);
    EXPECT_EQ(ended->record["state"], "failed");
    EXPECT_EQ(ended->record["exit_code"], 5);
    EXPECT_EQ(std::stoull(ended->id), std::stoull(started->id) + 1);

    // The filtered stream heard nothing of the pull, and hears the next status.
    ASSERT_EQ(Maintenance("action=status").code, 100000);
    auto status = statusOnly.Next();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->record["action"], "status");
    EXPECT_NE(status->record["id"], first->record["id"]);
}

// A client that lost its connection resumes after the last event it had, without loss or
// repeats; one whose event the daemon does not know starts again from the newest records.
TEST_F(RunsListStream, ResumesAfterLastEventId) {
    std::string lastId;
    {
        ListStream s(*server_, "/runs", Auth());
        ASSERT_FALSE(s.Head().empty());
        ASSERT_EQ(Maintenance("action=status").code, 100000);
        auto a = s.Next();
        auto b = s.Next();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(b->record["state"], "succeeded");
        lastId = b->id;
    }
    // Two runs while nobody listens.
    ASSERT_EQ(Maintenance("action=checkHealth").code, 100000);
    ASSERT_EQ(Maintenance("action=serverInfo").code, 100000);

    ListStream resumed(*server_, "/runs", {Auth()[0], "Last-Event-ID: " + lastId});
    ASSERT_FALSE(resumed.Head().empty());
    const std::vector<std::pair<std::string, std::string>> expected = {{"checkHealth", "running"},
                                                                       {"checkHealth", "succeeded"},
                                                                       {"serverInfo", "running"},
                                                                       {"serverInfo", "succeeded"}};
    std::uint64_t previous = std::stoull(lastId);
    for (const auto& [action, state] : expected) {
        auto ev = resumed.Next();
        ASSERT_TRUE(ev) << action << " " << state;
        EXPECT_EQ(ev->record["action"], action);
        EXPECT_EQ(ev->record["state"], state);
        EXPECT_EQ(std::stoull(ev->id), previous + 1);
        previous = std::stoull(ev->id);
    }

    // An event from another life of the daemon: the newest records, oldest first.
    ListStream unknown(*server_, "/runs?limit=2", {Auth()[0], "Last-Event-ID: 999999"});
    ASSERT_FALSE(unknown.Head().empty());
    auto older = unknown.Next();
    auto newer = unknown.Next();
    ASSERT_TRUE(older && newer);
    EXPECT_EQ(older->record["action"], "checkHealth");
    EXPECT_EQ(newer->record["action"], "serverInfo");
    EXPECT_EQ(newer->record["state"], "succeeded");
    EXPECT_EQ(newer->id, std::to_string(previous));
}

// Followers wait without a thread each: many of them, and runs that change meanwhile, cost the
// daemon no more threads, and each follower still hears every change.
TEST_F(RunsListStream, FollowersHoldNoThread) {
    ASSERT_EQ(Maintenance("action=status").code, 100000);
    const long threads = server_->StatusKib("Threads");
    std::vector<std::unique_ptr<ListStream>> followers;
    for (int i = 0; i < 100; ++i) {
        followers.push_back(std::make_unique<ListStream>(*server_, "/runs?limit=1", Auth()));
        ASSERT_FALSE(followers.back()->Head().empty()) << i;
    }
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Maintenance("action=checkHealth").code, 100000);
    EXPECT_LE(server_->StatusKib("Threads"), threads + 2) << threads << " threads before";
    for (const auto& f : {followers.front().get(), followers.back().get()}) {
        auto first = f->Next();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->record["action"], "status");
        for (int i = 0; i < 6; ++i) {
            auto ev = f->Next();
            ASSERT_TRUE(ev) << i;
            EXPECT_EQ(ev->record["action"], "checkHealth");
        }
    }
}

// The stream is the list: refused without the token, with the list's refusal and log line.
TEST_F(RunsListStream, NeedsTheToken) {
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{}, std::vector<std::string>{"Authorization: Bearer wrong"}}) {
        const HttpResponse res = server_->Get("/runs", [&] {
            auto h = headers;
            h.push_back("Accept: text/event-stream");
            return h;
        }());
        EXPECT_EQ(res.status, 403) << res.raw;
        EXPECT_EQ(res.body, "{\"error\":\"wrong or missing token\"}\n");
        EXPECT_EQ(res.Header("x-token-access"), "");
    }
    EXPECT_TRUE(server_->WaitForLog("TokenRefused"));
    const HttpResponse list = server_->Get("/runs", Auth());
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.Header("x-token-access"), "operator");

    // The read-only token follows the list too, and is told that it only reads.
    std::string readOnly = ReadFile(server_->dir() / "installer.readonly.token");
    if (!readOnly.empty() && readOnly.back() == '\n') readOnly.pop_back();
    ASSERT_FALSE(readOnly.empty());
    ListStream s(*server_, "/runs", {"Authorization: Bearer " + readOnly});
    const std::string head = s.Head();
    EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
    EXPECT_NE(head.find("X-Token-Access: read-only"), std::string::npos) << head;
    ASSERT_EQ(Maintenance("action=status").code, 100000);
    auto ev = s.Next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->record["action"], "status");
}

}  // namespace
}  // namespace e2e
