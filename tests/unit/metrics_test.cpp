/*
 * Checks the metrics text built from a run journal and a set of sources, and the handler that
 * serves that text to a bearer token. The fixture gives a test its own journal in a fresh
 * directory; run() puts runs into it, MetricsText() renders them, and samples() turns the text
 * into a map for lookup. Values are compared as strings unless they are times, so their formatting
 * is checked too.
 */
#include "runs/metrics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "installer/log.hpp"

namespace {

namespace fs = std::filesystem;

// At namespace scope, so it outlives the journal each fixture builds with it.
const installer::DaemonLog daemonLog;

// The samples of an exposition, by name and labels as written, with their values.
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Lines starting with # hold HELP or TYPE text, not samples.
        if (line.empty() || line[0] == '#') continue;
        // The value follows the last space, since a label value may hold spaces itself. A line
        // with no space becomes both key and value, because npos + 1 is 0.
        const auto space = line.rfind(' ');
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

// Builds the status by hand, so a run can end with a chosen code without starting a process.
platform::ExitStatus exited(int code) {
    platform::ExitStatus s;
    s.kind = platform::ExitStatus::Kind::Exited;
    s.code = code;
    return s;
}

class MetricsOfRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/metrics-test-XXXXXX";
        // mkdtemp writes the final name over the X's, which is why templ is a writable array and
        // dir_ is set only afterwards.
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        journal_ = std::make_unique<runs::Journal>(dir_, daemonLog);
        journal_->Load();
    }
    void TearDown() override {
        // The runs are let go before the journal that began them, and the directory goes last,
        // when the fixture holds neither.
        live_.clear();
        journal_.reset();
        fs::remove_all(dir_);
    }

    // A run of action that ended with code, or is still going when code is negative.
    void run(const std::string& action, int code, const std::string& kind = "sync") {
        const auto live = journal_->Begin(kind, {"/installer", action, "127.0.0.1:1", ""}, {action},
                                          "./service.sh " + action);
        // Code 0 is a success to the journal and 3 a failure; with -1 End is never called, so the
        // run stays in state running.
        if (code >= 0) journal_->End(*live, exited(code));
        live_.push_back(live);
    }

    fs::path dir_;
    std::unique_ptr<runs::Journal> journal_;
    std::vector<std::shared_ptr<runs::LiveRun>> live_;
};

// Runs are counted by action and state; an action no endpoint knows, whatever bytes a client put
// in it, is "other", so that no client can add label values or break the format.
TEST_F(MetricsOfRuns, CountsRunsByKnownActionAndStateAndBoundsTheRest) {
    // For start this makes two succeeded, one failed and one running. The two unknown actions both
    // end with 1, so they add up to 2 under "other".
    run("start", 0);
    run("start", 0);
    run("start", 3);
    run("status", 0);
    // The quote, the newline and the backslash are the characters that would break a label value
    // if written raw.
    run("no\"such\naction\\", 1);
    run("another-unknown", 1);
    run("start", -1, "background");

    runs::RequestCounts requests;
    requests.AddRoute("/installer");
    requests.AddRoute("/runs/");
    requests.Count("/installer", 200);
    requests.Count("/installer", 403);
    requests.Count("/installer", 403);
    requests.Count("/runs/", 404);
    // An empty route and one that was never added both count under route "none", here as 3xx and
    // 5xx.
    requests.Count("", 301);
    requests.Count("/never-added", 500);

    // The sources hold only a pointer to requests, so requests must live until the text is made.
    const runs::MetricsSources sources{
        .knownActions = {"start", "status"},
        .backgroundBusy = [] { return true; },
        .connections =
            [] {
                // The three numbers differ so that a mix-up shows: 5 must come out as open, 3 as
                // waiting and 7 as reclaimed.
                return platform::ConnectionTable::Counts{5, 3, 7};
            },
        .requests = &requests,
        .version = "1.2\"3",
    };
    const std::string text = runs::MetricsText(*journal_, sources);
    const auto s = samples(text);
    // The text may hold more samples than these. The duration count of start is 3, not 4, because
    // the running run has no duration yet. An added route shows 0 for a class it never answered
    // with, as /runs/ does for 2xx.
    const std::map<std::string, std::string> want = {
        {R"(installer_runs_total{action="start",state="succeeded"})", "2"},
        {R"(installer_runs_total{action="start",state="failed"})", "1"},
        {R"(installer_runs_total{action="start",state="running"})", "1"},
        {R"(installer_runs_total{action="status",state="succeeded"})", "1"},
        {R"(installer_runs_total{action="other",state="failed"})", "2"},
        {R"(installer_run_duration_seconds_count{action="start"})", "3"},
        {R"(installer_run_duration_seconds_bucket{action="start",le="+Inf"})", "3"},
        {R"(installer_run_duration_seconds_count{action="other"})", "2"},
        {R"(installer_background_busy)", "1"},
        {R"(installer_connections_open)", "5"},
        {R"(installer_connections_waiting)", "3"},
        {R"(installer_connections_reclaimed_total)", "7"},
        {R"(installer_http_requests_total{route="/installer",code="2xx"})", "1"},
        {R"(installer_http_requests_total{route="/installer",code="4xx"})", "2"},
        {R"(installer_http_requests_total{route="/runs/",code="4xx"})", "1"},
        {R"(installer_http_requests_total{route="none",code="3xx"})", "1"},
        {R"(installer_http_requests_total{route="none",code="5xx"})", "1"},
        {R"(installer_http_requests_total{route="/runs/",code="2xx"})", "0"},
        {R"(installer_build_info{version="1.2\"3"})", "1"},
    };
    for (const auto& [name, value] : want) {
        const auto it = s.find(name);
        // Must be an ASSERT, as the next line dereferences the iterator.
        ASSERT_NE(it, s.end()) << name << " missing from\n" << text;
        EXPECT_EQ(it->second, value) << name;
    }
    // Only the running background run has no end; its start is the one told.
    EXPECT_EQ(
        s.count(R"(installer_run_last_end_timestamp_seconds{action="start",state="running"})"), 0u);
    const double started = std::stod(s.at("installer_background_run_started_timestamp_seconds"));
    // The metric is in seconds and NowMs() in milliseconds; a minute of slack allows for a slow
    // machine.
    EXPECT_NEAR(started, static_cast<double>(runs::NowMs()) / 1000, 60);
    const double ended = std::stod(
        s.at(R"(installer_run_last_end_timestamp_seconds{action="start",state="failed"})"));
    EXPECT_NEAR(ended, static_cast<double>(runs::NowMs()) / 1000, 60);
    // Even with a raw newline in the label, the line cut short there would remain a key holding
    // "such", so this finds it.
    for (const auto& [name, value] : s) {
        EXPECT_EQ(name.find("such"), std::string::npos) << name;
        EXPECT_EQ(name.find("another-unknown"), std::string::npos) << name;
    }
}

TEST_F(MetricsOfRuns, ACalmDaemonHasNoBackgroundRunAndEveryFamilyIsDeclared) {
    run("status", 0);
    // Connections, requests and version are left unset, yet their families must still be declared.
    const std::string text = runs::MetricsText(*journal_, {.backgroundBusy = [] { return false; }});
    const auto s = samples(text);
    EXPECT_EQ(s.at("installer_background_busy"), "0");
    // With no background run the start time is a plain zero, with three decimals, rather than a
    // missing sample.
    EXPECT_EQ(s.at("installer_background_run_started_timestamp_seconds"), "0.000");
    for (const char* family :
         {"installer_runs_total counter", "installer_run_duration_seconds histogram",
          "installer_run_last_end_timestamp_seconds gauge", "installer_background_busy gauge",
          "installer_connections_open gauge", "installer_connections_waiting gauge",
          "installer_connections_reclaimed_total counter", "installer_http_requests_total counter",
          "installer_build_info gauge"}) {
        // The closing newline makes the type match to its end.
        EXPECT_NE(text.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;
    }
}

TEST(EscapeLabelValue, EscapesWhatTheTextFormatRequires) {
    // The second literal is not raw, so the input holds a real newline, which must come out as a
    // backslash and the letter n.
    EXPECT_EQ(runs::EscapeLabelValue(R"(a\b"c)"
                                     "\nd"),
              R"(a\\b\"c\nd)");
    EXPECT_EQ(runs::EscapeLabelValue("plain /runs/ é"), "plain /runs/ é");
}

TEST_F(MetricsOfRuns, TheEndpointAnswersOnlyAnAllowedBearerToken) {
    runs::RunsAccess access{
        .tokenAllowed = [](const platform::Request&,
                           std::string_view token) { return token == "good"; },
        .openWithoutToken = [](const platform::Request&, const runs::RunRecord&) { return false; },
    };
    // The sources are empty here, and an allowed token must still get a full answer.
    const platform::Handler h = runs::MetricsApi(*journal_, {}, access);
    struct Case {
        const char* authorization;
        unsigned status;
    };
    // The scheme matches in any case, but the right token under another scheme is refused.
    for (const Case c : {Case{"Bearer good", 200}, Case{"bearer good", 200},
                         Case{"Bearer bad", 403}, Case{"", 403}, Case{"Basic good", 403}}) {
        SCOPED_TRACE(c.authorization);
        platform::Request r;
        // An empty string in the table means the request has no such header, not an empty one.
        if (*c.authorization) r.msg.set(platform::http::field::authorization, c.authorization);
        platform::ResponseWriter w;
        h(w, r);
        EXPECT_EQ(w.Status(), c.status);
        const std::string type(w.Header()[platform::http::field::content_type]);
        if (c.status == 200) {
            EXPECT_EQ(type, "text/plain; version=0.0.4; charset=utf-8");
            EXPECT_NE(w.Body().find("# TYPE installer_runs_total counter"), std::string::npos);
        } else {
            // A missing token and a wrong one get the same reply.
            EXPECT_EQ(type, "application/json");
            EXPECT_EQ(w.Body(), "{\"error\":\"wrong or missing token\"}\n");
        }
    }
}

}  // namespace
