/*
 * Gives each endpoint test its own running daemon and turns HTTP answers into values that can be
 * compared. SetUp starts the daemon and reads its token; a test then sets the script's behaviour
 * with Behave, sends requests through First or Maintenance, and reads the script's recorded
 * arguments with Calls. Test and script communicate through files in the daemon's folder, so Start
 * has to run before the other helpers that use the server.
 */
#pragma once

// A daemon with the harness's steerable fake control script, and helpers to call its endpoints.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"

namespace e2e {

// A code of 0 with no messages also results from an empty or non-JSON body; http keeps the raw
// answer for tests that must tell these apart.
struct Reply {
    int status = 0;
    std::int64_t code = 0;
    std::vector<std::string> message;
    HttpResponse http;
};

inline Reply ToReply(const HttpResponse& res) {
    Reply r;
    r.http = res;
    r.status = res.status;
    if (!res.body.empty()) {
        // The false argument turns parse exceptions off, so bad JSON gives a discarded value and
        // the defaults stay. A message that isn't a list of strings still throws below.
        const auto json = nlohmann::json::parse(res.body, nullptr, false);
        if (!json.is_discarded() && json.is_object()) {
            r.code = json.value("code", std::int64_t{0});
            if (json.contains("message"))
                r.message = json["message"].get<std::vector<std::string>>();
        }
    }
    return r;
}

class EndpointTest : public ::testing::Test {
  protected:
    void SetUp() override { Start(); }

    void Start() {
        // If called again, this builds the new daemon before the old one is destroyed.
        server_ = std::make_unique<Server>();
        std::filesystem::create_directories(server_->dir() / "behave");
        token_ = ReadFile(server_->dir() / "installer.token");
        // The line end isn't part of the token and would otherwise be encoded into the query as
        // %0A.
        if (!token_.empty() && token_.back() == '\n') token_.pop_back();
    }

    // Behave("install", 5) writes 5 to behave/install.code. An empty script leaves any earlier .sh
    // file for that word in place.
    void Behave(const std::string& word, int code, const std::string& script = {}) {
        WriteFile(server_->dir() / "behave" / (word + ".code"), std::to_string(code));
        if (!script.empty()) WriteFile(server_->dir() / "behave" / (word + ".sh"), script);
    }

    // Each call's argument list, in order.
    std::vector<std::vector<std::string>> Calls() const {
        // A log of start, x, -- on separate lines gives one call {start, x}. Arguments not yet
        // closed by -- are left out, so a call still being written isn't reported in part.
        std::vector<std::vector<std::string>> calls;
        std::vector<std::string> current;
        const std::string log = ReadFile(server_->dir() / "calls.log");
        std::size_t pos = 0;
        while (pos < log.size()) {
            const auto end = log.find('\n', pos);
            const std::string line = log.substr(pos, end - pos);
            pos = end == std::string::npos ? log.size() : end + 1;
            if (line == "--") {
                calls.push_back(current);
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        return calls;
    }

    void ClearCalls() const { WriteFile(server_->dir() / "calls.log", ""); }

    // A script line that holds its run until Release (a minute at most), so that "while it
    // runs" is the test's to end rather than a guess at how long the test takes.
    static constexpr const char* kUntilReleased =
        "for i in $(seq 1200); do [ -e release ] && break; sleep 0.05; done\n";
    void Release() const { WriteFile(server_->dir() / "release", ""); }

    // Waits until a call with exactly these arguments has been recorded.
    bool WaitForCall(const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = 5s) const {
        const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
        // Looks at least once, even with a timeout of zero.
        do {
            for (const auto& c : Calls()) {
                if (c == args) return true;
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    static std::string Encode(const std::string& s) {
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        // The unsigned type matters: a negative char would be invalid for isalnum and would index
        // outside hex. A slash, 0x2F, becomes %2F.
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    }

    // The query is sent as it stands, so callers encode values that need it.
    Reply Call(const std::string& path, const std::string& query) const {
        return ToReply(server_->Get(path + "?" + query));
    }
    Reply Maintenance(const std::string& query) const {
        return Call("/installer", "token=" + Encode(token_) + "&" + query);
    }
    Reply First(const std::string& query) const { return Call("/firstinstaller", query); }

    // Polls asyncOutput until pred holds.
    template <typename Pred>
    Reply PollOutput(const std::string& path, Pred pred,
                     std::chrono::milliseconds timeout = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
        Reply r;
        do {
            r = path == "/installer" ? Maintenance("action=asyncOutput")
                                     : First("action=asyncOutput");
            // On a timeout the last reply is returned instead, so the caller's own check fails and
            // shows what was received.
            if (pred(r)) return r;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return r;
    }

    std::unique_ptr<Server> server_;
    std::string token_;
};

}  // namespace e2e
