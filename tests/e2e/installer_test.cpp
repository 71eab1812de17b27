/*
 * Sends requests to the /installer endpoint of a running daemon and checks both sides of each
 * call: the HTTP reply, and the argument lists the control script was given. In the fixture tests,
 * Behave sets a script word's exit code and optional shell body, Maintenance sends a query with
 * the token added, and Calls returns what the script received. That record builds up within a
 * test, so loops call ClearCalls before a round whose calls they compare. The token tests use
 * Call, Get or Request to place the token themselves, and the two TokenFile tests start daemons on
 * folders they prepare first.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <regex>

#include "e2e/endpoint_fixture.hpp"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;

// Stands for the script's own output lines in the table below.
const Strings kOutput{"<output>"};

// What the script prints when Behave is given no body of its own: for "status" the expected lines
// are "out status" and "second line".
Strings scriptOutput(const std::string& word) {
    return {"out " + word, "second line"};
}

class MaintenanceEndpoint : public EndpointTest {};

// Every synchronous action: the words the script gets, the reply on success and on exit 7.
TEST_F(MaintenanceEndpoint, EverySynchronousActionRunsItsWordsAndReplies) {
    struct Case {
        std::string query;
        Strings words;
        Strings success;  // kOutput means the script's lines
        // The reply's code when the script exits 7; on exit 0 every row expects 100000.
        std::int64_t failureCode;
        Strings failure;  // kOutput means the script's lines
    };
    // The words follow the script's order and are not always the query's own: action "stop"
    // becomes "stopall". A value that is absent or empty adds no word, so
    // "logservice=&logcount=50" gives "log 50" and not an empty argument between the two.
    const Case cases[] = {
        {"action=install&addr=10.0.0.5",
         {"install", "10.0.0.5"},
         {"Installation in progress, address: 10.0.0.5"},
         100002,
         {"Missing addr address, exit code: 7"}},
        {"action=install",
         {"install"},
         {"Installation in progress, address: "},
         100002,
         {"Missing addr address, exit code: 7"}},
        {"action=check", {"check"}, kOutput, 100003, kOutput},
        {"action=checkStartImage",
         {"checkStartImage"},
         {"Image loading is normal"},
         100004,
         {"Service image is missing, missing image count: 7"}},
        {"action=checkHealth", {"checkHealth"}, kOutput, 100005, kOutput},
        {"action=update&service=web&version=1.2",
         {"update", "web", "1.2"},
         {"web version number 1.2 has changed, it needs to be restarted to take effect"},
         100006,
         {"Missing image, change aborted: 7"}},
        {"action=listImage&service=web", {"listImage", "web"}, kOutput, 100007, kOutput},
        {"action=checkServerLatest&service=db",
         {"checkServerLatest", "db"},
         kOutput,
         100008,
         kOutput},
        {"action=checkImage&service=web&version=2",
         {"checkImage", "web", "2"},
         {"web image version 2 already exists"},
         100009,
         {"Missing image: 7"}},
        {"action=status", {"status"}, kOutput, 100010, kOutput},
        {"action=stop", {"stopall"}, kOutput, 100011, kOutput},
        {"action=log&logservice=&logcount=50", {"log", "50"}, kOutput, 100012, kOutput},
        {"action=log&logservice=web&logcount=5", {"log", "web", "5"}, kOutput, 100012, kOutput},
        {"action=serverInfo", {"serverInfo"}, kOutput, 100014, kOutput},
        {"action=consoleLog", {"consoleLog"}, kOutput, 100013, kOutput},
    };
    for (const auto& c : cases) {
        // A code other than 1 shows that the script's real exit code reaches the reply, as in
        // "exit code: 7" or "missing image count: 7".
        for (const int exitCode : {0, 7}) {
            SCOPED_TRACE(c.query + " exit " + std::to_string(exitCode));
            // Behaviour is set by the word the script receives, not by the action's name, so the
            // "stop" row has to set up "stopall".
            Behave(c.words[0], exitCode);
            ClearCalls();
            const Reply r = Maintenance(c.query);
            ASSERT_EQ(r.status, 200);
            // Comparing with a list of exactly one call also catches a script that was run twice
            // or not at all.
            EXPECT_EQ(Calls(), std::vector<Strings>{c.words});
            // Only a successful consoleLog comes as a file to save; when it fails, the reply has
            // the ordinary JSON type. The code and message checks below apply to both forms, so
            // the download must still hold the usual reply.
            const bool download = c.words[0] == "consoleLog" && exitCode == 0;
            if (download) {
                EXPECT_EQ(r.http.Header("content-type"), "application/octet-stream");
                EXPECT_TRUE(
                    std::regex_match(r.http.Header("content-disposition"),
                                     std::regex(R"(attachment;filename=file_\d{14}\.json)")));
            } else {
                EXPECT_EQ(r.http.Header("content-type"), "application/json;charset=utf-8");
            }
            EXPECT_EQ(r.code, exitCode == 0 ? 100000 : c.failureCode);
            const Strings& want = exitCode == 0 ? c.success : c.failure;
            // A row holding kOutput is swapped for the lines of its own script word; other rows
            // are compared as written.
            EXPECT_EQ(r.message, want == kOutput ? scriptOutput(c.words[0]) : want);
        }
    }
}

TEST_F(MaintenanceEndpoint, ScriptsSeeTheServerMarkInTheirEnvironment) {
    Maintenance("action=status");
    EXPECT_EQ(ReadFile(server_->dir() / "env.log"), "ON\n");
}

TEST_F(MaintenanceEndpoint, RequestValuesReachTheScriptAsOneArgumentAndNeverAsCode) {
    // Each value would come out changed, split or executed if it were pasted unquoted into a shell
    // line, or if its quoting could be closed from inside, as "'; touch pwned; '" tries to do.
    // "-n" looks like an option, and the \xff\xfe bytes are not valid UTF-8.
    const std::string hostile[] = {
        "a b",
        "it's",
        "\"dq\"",
        "x; touch pwned",
        "$(touch pwned)",
        "`touch pwned`",
        "line1\nline2",
        "*",
        "-n",
        "a\\b",
        "$HOME",
        "\xff\xfe bytes",
        "&& touch pwned",
        "| touch pwned",
        "'; touch pwned; '",
    };
    for (const auto& value : hostile) {
        SCOPED_TRACE(value);
        ClearCalls();
        // In the script $1 is "install" and $2 the address. printf '%s' writes it without a
        // newline and without reading backslashes or "-n" as echo might, so the file holds exactly
        // the argument's bytes.
        Behave("install", 0, "printf '%s' \"$2\" > arg2.bin\n");
        const Reply r = Maintenance("action=install&addr=" + Encode(value));
        EXPECT_EQ(r.code, 100000);
        if (value.find('\xff') == std::string::npos) {  // invalid UTF-8 comes back as U+FFFD
            EXPECT_EQ(r.message, Strings{"Installation in progress, address: " + value});
        }
        // The file is compared byte for byte, which covers the invalid UTF-8 value that the reply
        // cannot give back unchanged.
        EXPECT_EQ(ReadFile(server_->dir() / "arg2.bin"), value);
        const auto calls = Calls();
        ASSERT_EQ(calls.size(), 1u);
        // The planted commands name a relative path, so a command that did run in the server's
        // folder would leave this file there.
        EXPECT_FALSE(std::filesystem::exists(server_->dir() / "pwned"));
    }
}

TEST_F(MaintenanceEndpoint, ValueWithANulRunsNothingAndFails) {
    const Reply r = Maintenance("action=install&addr=10.0.0.5%00%3B%20touch%20pwned");
    EXPECT_EQ(r.code, 100002);
    EXPECT_EQ(r.message, (Strings{"Missing addr address, exit code: -1",
                                  "The control script could not be started: an argument holds a "
                                  "NUL byte"}));
    EXPECT_TRUE(Calls().empty());
    // The log shows the NUL as the four characters \x00 inside the quoted argument, so the entry
    // stays readable and still shows the whole value.
    EXPECT_NE(server_->Stdout().find("ExecShell | bash -c ./service.sh install "
                                     "'10.0.0.5\\x00; touch pwned' | invalid argument \n"),
              std::string::npos)
        << server_->Stdout();
    EXPECT_FALSE(std::filesystem::exists(server_->dir() / "pwned"));
}

// With its descriptors exhausted the daemon cannot start the script; the caller is told why in
// the reply, not only in the daemon's log.
TEST_F(MaintenanceEndpoint, ScriptThatCannotStartSaysWhyInTheReply) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own, and abort without them";
#endif
    // Counted once the daemon has closed what its start-up and the harness's first connection
    // left open, so that no descriptor freed later makes room for the pipe.
    auto open = server_->OpenDescriptors();
    // Ends after three equal counts in a row, taken 20 ms apart; a changed count starts again from
    // zero. A hundred rounds, about two seconds, is the most it waits.
    for (int steady = 0, round = 0; steady < 3 && round < 100; ++round) {
        std::this_thread::sleep_for(20ms);
        const auto now = server_->OpenDescriptors();
        steady = now == open ? steady + 1 : 0;
        open = now;
    }
    // Room for the request's connection and one more descriptor, wherever the free numbers are:
    // the output pipe, which needs two at once, cannot be made.
    rlimit saved{};
    // With no new limit given, prlimit only reads the daemon's present one, which is kept to be
    // put back at the end.
    ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, so the soft one can be
    // raised again without privileges. With descriptors 0 to 19 open the limit is 22: the
    // connection takes one of the two free numbers, and a pipe cannot be made from the one left.
    const rlimit tight{static_cast<rlim_t>(open) + 2, saved.rlim_max};
    ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    const std::string why = "The control script could not be started: too many open files";

    // A status reply carries the script's own lines, so with no script the reason stands alone.
    // checkStartImage has a fixed failure line, which comes first with -1 as its count, and the
    // reason follows it.
    Reply r = Maintenance("action=status");
    EXPECT_EQ(r.code, 100010);
    EXPECT_EQ(r.message, Strings{why});
    r = Maintenance("action=checkStartImage");
    EXPECT_EQ(r.code, 100004);
    EXPECT_EQ(r.message, (Strings{"Service image is missing, missing image count: -1", why}));
    EXPECT_EQ(server_->Stdout().find(server_->dir().string() + " |"), std::string::npos);

    // With the old limit back, the same daemon must serve the next call without a restart.
    ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    EXPECT_EQ(Maintenance("action=status").code, 100000);
}

// A raw newline would let a value begin a log line of its own, and an escape sequence would reach
// the terminal of whoever reads the log. The carriage return and escape are expected as the
// visible text \r and \x1b, while the newline is dropped, which joins "forged" to "| ERROR".
TEST_F(MaintenanceEndpoint, ControlCharactersInValuesNeverReachTheLogRaw) {
    Behave("install", 1, "true\n");
    Maintenance("action=install&addr=" + Encode("x\r\x1b[31mforged\n| ERROR | y"));
    const std::string log = server_->Stdout();
    EXPECT_NE(log.find("install 'x\\r\\x1b[31mforged| ERROR | y'"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\r'), std::string::npos);
}

// Big replies are sent from the output's own blocks: the bytes must be those of the small path.
TEST_F(MaintenanceEndpoint, BigOutputArrivesWholeAndByteExact) {
    // Each line holds <, >, quotes and &, which the reply escapes, and the byte 0xff, which is not
    // valid UTF-8 and comes back as U+FFFD.
    Behave("status", 0,
           "for i in $(seq 1 20000); do printf 'line %d <tag> \"q\" & \\xff\\n' $i; done\n");
    const Reply r = Maintenance("action=status");
    ASSERT_EQ(r.code, 100000);
    // The bytes as written out by hand, not by the daemon's own encoder, so that a fault in it
    // cannot agree with itself.
    std::string want = "{\"code\":100000,\"message\":[";
    for (int i = 1; i <= 20000; ++i) {
        if (i > 1) want += ',';
        want += "\"line " + std::to_string(i) + " \\u003ctag\\u003e \\\"q\\\" \\u0026 \\ufffd\"";
    }
    want += "]}\n";
    // Guards the test itself: 20000 entries of nearly 50 bytes make close to 1 MB, and a body that
    // shrank below 64 KiB would no longer count as big.
    EXPECT_GT(r.http.body.size(), std::size_t{64} << 10);
    EXPECT_EQ(r.http.body, want);
    ASSERT_EQ(r.message.size(), 20000u);
    EXPECT_EQ(r.message[19999], "line 20000 <tag> \"q\" & \uFFFD");
}

TEST_F(MaintenanceEndpoint, UnknownOrMissingActionGetsAnEmptyOk) {
    // "STATUS" is here because action names are matched with their case. The reply is an empty 200
    // rather than a JSON error, and none of these queries may run the script.
    for (const std::string query : {"action=nothing", "action=STATUS", ""}) {
        SCOPED_TRACE(query);
        const Reply r = Maintenance(query);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.http.body, "");
    }
    EXPECT_TRUE(Calls().empty());
}

TEST_F(MaintenanceEndpoint, TokenIsRequiredExactly) {
    const std::string refusal =
        "Token verification failed, you can obtain it through the file installer.token in the "
        "same directory as the installation manager";
    std::string upper = token_;
    // toupper is undefined for negative values, hence the cast to unsigned char. The result
    // differs from the real token as long as that holds a lower-case letter.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // No token, an empty one, a wrong one, one in the wrong case and one that lacks its last
    // character: a comparison that ignored case or accepted a prefix would let one of the last two
    // in.
    const std::string queries[] = {
        "action=status",
        "action=status&token=",
        "action=status&token=wrong",
        "action=status&token=" + upper,
        "action=status&token=" + token_.substr(0, 63),
    };
    for (const auto& q : queries) {
        SCOPED_TRACE(q);
        const Reply r = Call("/installer", q);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.http.Header("content-type"), "application/json;charset=utf-8");
        EXPECT_EQ(r.code, 999999);
        EXPECT_EQ(r.message, Strings{refusal});
    }
    EXPECT_TRUE(Calls().empty());
    // The same query with the right token succeeds, so the refusals above came from the token
    // alone.
    EXPECT_EQ(Call("/installer", "action=status&token=" + token_).code, 100000);
}

TEST_F(MaintenanceEndpoint, TokenMayComeInAFormBody) {
    const auto post = [&](const std::string& type, const std::string& body,
                          const std::string& query) {
        return ToReply(
            server_->Request("POST", "/installer?" + query, {"Content-Type: " + type}, body));
    };
    EXPECT_EQ(
        post("application/x-www-form-urlencoded", "token=" + token_ + "&action=status", "").code,
        100000);
    // The body's values come before the query's.
    EXPECT_EQ(
        post("application/x-www-form-urlencoded", "token=" + token_, "token=wrong&action=status")
            .code,
        100000);
    // A body of another type is not read as a form, so the right token inside it goes unseen and
    // the request is refused.
    EXPECT_EQ(post("text/plain", "token=" + token_, "action=status").status, 403);
}

// The token may come as "Authorization: Bearer" as well as a form value; a request that holds
// two different tokens is refused, whichever of them is right.
TEST_F(MaintenanceEndpoint, TokenMayComeAsABearerHeader) {
    struct Case {
        const char* name;
        std::string form;    // the token form value, none when empty
        std::string header;  // the Authorization header, none when empty
        bool accepted;
    };
    const Case cases[] = {
        {"form only", token_, "", true},
        {"header only", "", "Bearer " + token_, true},
        {"scheme in any case", "", "bearer " + token_, true},
        {"both equal", token_, "Bearer " + token_, true},
        {"right header, wrong form", "wrong", "Bearer " + token_, false},
        {"right form, wrong header", token_, "Bearer wrong", false},
        {"wrong header", "", "Bearer " + token_.substr(0, 63), false},
        {"another scheme", "", "Basic " + token_, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the call made by an accepted row would still be listed when the next
        // refused row expects none.
        ClearCalls();
        std::vector<std::string> headers;
        if (!c.header.empty()) headers.push_back("Authorization: " + c.header);
        // An empty form value leaves the parameter out altogether, so the header-only rows do not
        // send an empty token beside the header.
        const std::string query =
            "action=status" + (c.form.empty() ? std::string() : "&token=" + Encode(c.form));
        const Reply r = ToReply(server_->Get("/installer?" + query, headers));
        if (c.accepted) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.code, 100000);
            EXPECT_EQ(Calls(), std::vector<Strings>{{"status"}});
        } else {
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.code, 999999);
            EXPECT_TRUE(Calls().empty());
        }
    }
}

TEST_F(MaintenanceEndpoint, TokenFileIsPrivateAndKeptAcrossStarts) {
    struct stat st {};
    ASSERT_EQ(::stat((server_->dir() / "installer.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::regex_match(token_, std::regex("[A-Za-z0-9]{64}")));
    EXPECT_EQ(server_->Stdout().find(token_), std::string::npos) << "token written to the log";

    // A restart in the same folder keeps the same token and leaves the file alone.
    const std::string before = ReadFile(server_->dir() / "installer.token");
    // The first daemon has to be gone before another starts on its folder. The second is a local
    // of this test, so it ends before the fixture releases the first server and the folder that
    // both use.
    server_->Kill();
    Server again(ServerOptions{.reuse_dir = server_->dir()});
    EXPECT_EQ(ReadFile(server_->dir() / "installer.token"), before);
    const Reply r = ToReply(again.Get("/installer?action=status&token=" + token_));
    EXPECT_EQ(r.code, 100000);
}

// Only the final newline is taken off the file's content, so "hand-made\r\n" gives the token
// "hand-made\r", which a query writes as hand-made%0D. The same word without the carriage return
// is refused, and the start leaves the file unchanged.
TEST(TokenFile, HandEditedTokenKeepsItsCarriageReturn) {
    Server server(ServerOptions{.prepare = [](const std::filesystem::path& dir) {
        WriteFile(dir / "installer.token", "hand-made\r\n");
    }});
    EXPECT_EQ(ToReply(server.Get("/installer?action=status&token=hand-made%0D")).code, 100000);
    EXPECT_EQ(ToReply(server.Get("/installer?action=status&token=hand-made")).status, 403);
    EXPECT_EQ(ReadFile(server.dir() / "installer.token"), "hand-made\r\n");
}

TEST(TokenFile, UnusableTokenFileStopsTheStartNamingThePath) {
    // Each function puts something other than a regular file at the token's path. They return void
    // because ASSERT_EQ can only be used in a function that does.
    const std::function<void(const std::filesystem::path&)> plants[] = {
        [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
        // A FIFO would block a plain open or read for ever.
        [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
    };
    for (const auto& plant : plants) {
        // The daemon is expected to exit rather than listen, so the harness is told not to wait
        // for the port.
        Server server(ServerOptions{.wait_listen = false,
                                    .prepare = [&plant](const std::filesystem::path& dir) {
                                        plant(dir / "installer.token");
                                    }});
        // Waiting for the exit first means that the output checked below is from a daemon that has
        // already ended.
        EXPECT_EQ(server.WaitExit(), 2);
        EXPECT_NE(server.Stderr().find((server.dir() / "installer.token").string()),
                  std::string::npos)
            << server.Stderr();
        EXPECT_EQ(server.Stdout().find("Server Listen"), std::string::npos);
    }
}

}  // namespace
}  // namespace e2e
