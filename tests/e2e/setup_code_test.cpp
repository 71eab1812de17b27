/*
 * Starts the daemon with a setup code file and checks who must present the code, how the file
 * comes and goes, and that the code stays out of refusals and logs. Requests travel over loopback,
 * and an X-Forwarded-For header makes one count as coming from another host. The expected code is
 * read back from the daemon's folder, so a server must be up before the code is known. Whether an
 * action ran is judged by calls.log as well as by the reply. The restart test runs its daemons one
 * after another in a single folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/endpoint_fixture.hpp"

// The one-time setup code that -first-install-code asks of clients on other hosts until the
// first installation completes.

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kCodeFile = "installer.setup-code";
// Four groups of five characters joined by dashes, then a line feed. The set leaves out 0, 1, i, l
// and o. The tests use regex_match, so a missing line feed or anything extra fails.
const std::regex kCodeShape("[2-9a-hjkmnp-z]{5}(-[2-9a-hjkmnp-z]{5}){3}\n");
// The trusted proxy is the test itself, on loopback, so that the daemon sees the forwarded
// address as the client.
const std::vector<std::string> kWithCode = {"-first-install-code", "{dir}/" + kCodeFile,
                                            "-trusted-proxy", "127.0.0.1"};
// The address is from a range reserved for documentation, so it can be neither loopback nor the
// trusted proxy.
const std::string kFromElsewhere = "X-Forwarded-For: 203.0.113.9";

// The refusal when no X-Setup-Code header came at all. It is compared in full, so the wording and
// the path must match the daemon's exactly.
std::string needed(const fs::path& file) {
    return "A setup code is needed for the first installation from another host: send it in the "
           "X-Setup-Code header; it is in the file " +
           file.string() + " on the server";
}
// The refusal when the header is there but does not match; an empty header value counts as this,
// not as a missing one.
std::string wrong(const fs::path& file) {
    return "Wrong setup code for the first installation from another host: send it in the "
           "X-Setup-Code header; it is in the file " +
           file.string() + " on the server";
}

// Drops the final line feed, because the result goes into a request header, where a line feed
// would end the field early.
std::string codeIn(const fs::path& file) {
    std::string code = ReadFile(file);
    if (!code.empty() && code.back() == '\n') code.pop_back();
    return code;
}

// Gives the code as a person might type it: "ab2cd-ef3gh" becomes "AB2CDEF3GH". The cast to
// unsigned char is needed because toupper is undefined for negative values.
std::string upperWithoutDashes(std::string code) {
    std::erase(code, '-');
    for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return code;
}

// Counts the "--" line ends in calls.log, which grow by one for each action run, so
// "x\n--\ny\n--\n" gives 2. Tests compare the count before and after a request.
std::size_t callCount(const fs::path& dir) {
    const std::string log = ReadFile(dir / "calls.log");
    std::size_t n = 0;
    for (auto at = log.find("--\n"); at != std::string::npos; at = log.find("--\n", at + 1)) ++n;
    return n;
}

TEST(SetupCode, AskedOfClientsOnOtherHostsOnlyAndNeverRunsWithoutIt) {
    Server server(ServerOptions{.args = kWithCode});
    const fs::path file = server.dir() / kCodeFile;
    const std::string code = codeIn(file);
    // An empty code would be found at position 0 of any text, so the leak checks below would fail
    // for the wrong reason.
    ASSERT_FALSE(code.empty());
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::string refusal;  // empty: the action runs
    };
    const Case cases[] = {
        {"loopback", {}, ""},
        {"loopback with a wrong code", {"X-Setup-Code: nope"}, ""},
        {"forwarded for loopback", {"X-Forwarded-For: ::1"}, ""},
        {"another host without a code", {kFromElsewhere}, needed(file)},
        {"another host, empty code", {kFromElsewhere, "X-Setup-Code:"}, wrong(file)},
        {"another host, wrong code",
         {kFromElsewhere, "X-Setup-Code: 22222-22222-22222-22222"},
         wrong(file)},
        {"another host, the code with one more letter",
         {kFromElsewhere, "X-Setup-Code: " + code + "a"},
         wrong(file)},
        {"another host, the code", {kFromElsewhere, "X-Setup-Code: " + code}, ""},
        {"another host, the code typed loosely",
         {kFromElsewhere, "X-Setup-Code:  " + upperWithoutDashes(code) + " "},
         ""},
        {"another host, the code in the query", {kFromElsewhere}, needed(file)},
        // A proxy on this host that the daemon cannot read makes no client local.
        {"forwarded list of trusted proxies only", {"X-Forwarded-For: 127.0.0.1"}, needed(file)},
        {"forwarded, not an address", {"X-Forwarded-For: unknown"}, needed(file)},
        {"a Forwarded field", {"Forwarded: for=127.0.0.1"}, needed(file)},
        {"an X-Real-IP field", {"X-Real-IP: 127.0.0.1"}, needed(file)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = callCount(server.dir());
        // The case is picked by its name, so the two strings must stay equal. If they drift apart,
        // the code is no longer sent in the query and the case still passes without testing
        // anything.
        const std::string query = std::string(c.name) == "another host, the code in the query"
                                      ? "action=status&setup_code=" + code
                                      : "action=status";
        const HttpResponse res = server.Get("/firstinstaller?" + query, c.headers);
        if (c.refusal.empty()) {
            EXPECT_EQ(res.status, 200);
            EXPECT_EQ(ToReply(res).code, 100000);
            EXPECT_EQ(callCount(server.dir()), before + 1);
            continue;
        }
        EXPECT_EQ(res.status, 403);
        EXPECT_EQ(res.Header("content-type"), "application/json");
        // With exceptions turned off, a body that is not JSON gives a discarded value, and the
        // next check then fails and prints the body.
        const auto json = nlohmann::json::parse(res.body, nullptr, false);
        ASSERT_TRUE(json.is_object()) << res.body;
        EXPECT_EQ(json.value("error", ""), c.refusal);
        EXPECT_EQ(json.value("setup_code_file", ""), file.string());
        // One refused request carries the real code plus a letter, so this also rules out a reply
        // that echoes the header.
        EXPECT_EQ(res.body.find(code), std::string::npos);
        EXPECT_EQ(callCount(server.dir()), before);
    }
    // Checked after all the cases, so it covers the request that had the code in its query.
    EXPECT_EQ(server.Stdout().find(code), std::string::npos) << "the code was logged";
}

TEST(SetupCode, FileIsMadePrivateKeptAcrossRestartsAndRemovedOnceInstalled) {
    // The first daemon owns the folder that the later ones start in again.
    Server first(ServerOptions{.args = kWithCode});
    const fs::path dir = first.dir();
    const fs::path file = dir / kCodeFile;
    struct stat st {};
    // lstat does not follow links, so a link at this path would fail the regular file check.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(std::regex_match(ReadFile(file), kCodeShape)) << ReadFile(file);
    const std::string code = codeIn(file);
    EXPECT_TRUE(first.WaitForLog(
        "SetupCode | The first installation asks clients on other hosts for the setup code "
        "kept in the file " +
        file.string() + " \n"));
    first.Kill();

    ServerOptions again{.args = kWithCode, .reuse_dir = dir};
    {
        Server server(again);
        EXPECT_EQ(codeIn(dir / kCodeFile), code);
        const std::string withCode = "X-Setup-Code: " + code;
        // A successful checkHealth is what completes the first installation. The stage file and
        // the removal are checked only after its reply has arrived.
        EXPECT_EQ(
            ToReply(server.Get("/firstinstaller?action=checkHealth", {kFromElsewhere, withCode}))
                .code,
            100000);
        EXPECT_EQ(ReadFile(dir / "installer.stage"), "StageStart");
        EXPECT_FALSE(fs::exists(dir / kCodeFile));
        EXPECT_TRUE(server.WaitForLog(
            "SetupCode | The first installation is complete: the setup code file " +
            (dir / kCodeFile).string() + " was removed \n"));
        // Closed for good, with the reply everyone gets: the code is no longer asked for.
        for (const auto& headers :
             {std::vector<std::string>{kFromElsewhere}, {kFromElsewhere, withCode}}) {
            // With or without the code the answer is now status 200 with code 999998, not the 403
            // that asks for a code.
            const Reply r = ToReply(server.Get("/firstinstaller?action=status", headers));
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.code, 999998);
        }
        EXPECT_EQ(server.Stdout().find(code), std::string::npos) << "the code was logged";
        // The daemon must be gone before the next one starts in the same folder.
        server.Kill();
    }
    Server server(again);
    EXPECT_FALSE(fs::exists(dir / kCodeFile)) << "made again after the installation";
    EXPECT_EQ(server.Stdout().find("SetupCode"), std::string::npos);
}

// The first installation's runs are open without the token to whoever may use the endpoint, so
// their records and output ask for the code as the endpoint does.
TEST(SetupCode, TheFirstInstallationsRunsAskForItToo) {
    Server server(ServerOptions{.args = kWithCode});
    const std::string code = codeIn(server.dir() / kCodeFile);
    // A loopback client needs no code, so this starts a run whose id the cases below use.
    const HttpResponse started = server.Get("/firstinstaller?action=status");
    const std::string id = started.Header("x-run-id");
    ASSERT_FALSE(id.empty()) << started.raw;
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        int status;
    };
    const Case cases[] = {
        {"loopback", {}, 200},
        {"another host without a code", {kFromElsewhere}, 403},
        {"another host, wrong code",
         {kFromElsewhere, "X-Setup-Code: 22222-22222-22222-22222"},
         403},
        {"another host, the code", {kFromElsewhere, "X-Setup-Code: " + code}, 200},
    };
    for (const auto& c : cases) {
        for (const std::string& target : {"/runs/" + id, "/runs/" + id + "/output"}) {
            SCOPED_TRACE(std::string(c.name) + " " + target);
            const HttpResponse res = server.Get(target, c.headers);
            EXPECT_EQ(res.status, c.status) << res.body;
            if (c.status == 403) {
                // A refusal must not carry any part of the run's record, which the word "status"
                // would give away.
                EXPECT_EQ(res.body.find("status"), std::string::npos);
            }
        }
    }
}

TEST(SetupCode, WithoutTheOptionNobodyIsAskedAndNoFileIsMade) {
    // The proxy stays trusted, so the client still counts as another host and the missing option
    // is the sole difference.
    Server server(ServerOptions{.args = {"-trusted-proxy", "127.0.0.1"}});
    const Reply r = ToReply(server.Get("/firstinstaller?action=status", {kFromElsewhere}));
    EXPECT_EQ(r.code, 100000);
    EXPECT_FALSE(fs::exists(server.dir() / kCodeFile));
    EXPECT_EQ(server.Stdout().find("SetupCode"), std::string::npos);
}

// What may lie at the code's path at start: a link is never written through, a file a crash left
// empty is made anew, a code the operator wrote is kept if it is long enough.
TEST(SetupCode, WhatLiesAtThePathAtStart) {
    struct Case {
        const char* name;
        // Runs through prepare, before the daemon starts, and gets the full path of the code file.
        std::function<void(const fs::path&)> plant;
        bool starts;
        std::string code;  // the code in use afterwards; empty for a new one
    };
    // The link points at a file that does not exist, so a write through it would create
    // "elsewhere". The operator's code is sent back in lower case without dashes, which shows that
    // the daemon ignores both in the file as well.
    const Case cases[] = {
        {"a link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "elsewhere", p); },
         false, ""},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, false, ""},
        {"an empty file", [](const fs::path& p) { WriteFile(p, ""); }, true, ""},
        {"a code too short to keep", [](const fs::path& p) { WriteFile(p, "abc-def\n"); }, false,
         ""},
        {"an operator's own code",
         [](const fs::path& p) { WriteFile(p, "Operator-Chosen-Code-77\n"); }, true,
         "operatorchosencode77"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A daemon that is expected to refuse never listens, so waiting for its port would be
        // pointless in those cases.
        Server server(ServerOptions{
            .args = kWithCode, .wait_listen = c.starts, .prepare = [&c](const fs::path& dir) {
                c.plant(dir / kCodeFile);
            }});
        const fs::path file = server.dir() / kCodeFile;
        if (!c.starts) {
            EXPECT_EQ(server.WaitExit(), 2);
            EXPECT_NE(server.Stderr().find(file.string()), std::string::npos) << server.Stderr();
            EXPECT_FALSE(fs::exists(server.dir() / "elsewhere"));
            continue;
        }
        const std::string code = c.code.empty() ? codeIn(file) : c.code;
        if (c.code.empty()) {
            EXPECT_TRUE(std::regex_match(ReadFile(file), kCodeShape));
        }
        EXPECT_EQ(ToReply(server.Get("/firstinstaller?action=status",
                                     {kFromElsewhere, "X-Setup-Code: " + code}))
                      .code,
                  100000);
    }
}

}  // namespace
}  // namespace e2e
