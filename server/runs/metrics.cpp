/*
 * Builds the daemon's metrics page in the Prometheus text format and serves it behind a token
 * check. For each request the handler walks the journal's newest records once, sums them into
 * figures by action and state, and writes those out, followed by the connection, request and
 * version figures. Run figures are thus recomputed from the journal each time, while request
 * counts build up in atomic counters between scrapes.
 */
#include "runs/metrics.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/http/header_value.hpp"

namespace runs {
namespace {

namespace http = platform::http;

// Upper bounds of the duration buckets in seconds: from a check that takes a second to a start
// or an image download that takes hours.
constexpr std::array<std::int64_t, 12> kDurationBuckets = {1,   5,   15,   30,   60,   120,
                                                           300, 600, 1800, 3600, 7200, 14400};

// Indexed by the class number that RequestCounts::Count works out, so the order must stay 2xx to
// 5xx.
constexpr std::array<std::string_view, 4> kCodeClasses = {"2xx", "3xx", "4xx", "5xx"};

// Milliseconds as seconds with three decimals, exactly, without a detour through binary
// fractions.
std::string seconds(std::int64_t ms) {
    // Negative times become 0, since the remainder would otherwise carry a minus sign of its own.
    // 65007 ms gives 65 and 007, written as 65.007.
    ms = std::max<std::int64_t>(ms, 0);
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return text;
}

// HELP text as the format writes it: backslash and line feed escaped.
std::string escapeHelp(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Collects the page as text in the order of the calls. Family writes the head of a metric, so it
// has to come before that metric's samples, and the samples of one metric must stay together. Take
// moves the text out and is therefore the last call.
class Exposition {
  public:
    void Family(std::string_view name, std::string_view type, std::string_view help) {
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        text_ += escapeHelp(help);
        text_ += "\n# TYPE ";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }
    // One sample; labels as name and raw value pairs.
    void Sample(std::string_view name,
                std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
                std::string_view value) {
        text_ += name;
        if (labels.size() > 0) {
            text_ += '{';
            bool first = true;
            for (const auto& [label, raw] : labels) {
                if (!first) text_ += ',';
                first = false;
                text_ += label;
                text_ += "=\"";
                text_ += EscapeLabelValue(raw);
                text_ += '"';
            }
            text_ += '}';
        }
        text_ += ' ';
        text_ += value;
        text_ += '\n';
    }
    std::string Take() { return std::move(text_); }

  private:
    std::string text_;
};

struct ActionState {
    std::uint64_t runs = 0;
    std::int64_t lastEndMs = 0;  // 0: none of them has ended
};

// Durations of the ended runs of one action. The buckets are cumulative: each counts the runs that
// took no longer than its bound, so a run longer than the last bound shows only in count and
// sumMs.
struct Durations {
    std::array<std::uint64_t, kDurationBuckets.size()> buckets{};
    std::uint64_t count = 0;
    std::int64_t sumMs = 0;
};

// What the journal's records say, by label values.
struct RunFigures {
    std::map<std::pair<std::string, std::string>, ActionState> byActionState;
    std::map<std::string, Durations> durations;
    std::int64_t backgroundStartedMs = 0;  // of the newest background run still running
};

// Gathers all run figures in one pass over the records, so that the families written from them
// agree with each other.
RunFigures runFigures(const Journal& journal, const MetricsSources& sources) {
    RunFigures f;
    bool backgroundSeen = false;
    journal.VisitNewest(kKeptRecords, [&](const RunRecord& record) {
        // Actions outside the known set share one label value, which keeps the number of time
        // series bounded whatever the records hold.
        const std::string action = sources.knownActions.contains(record.origin.action)
                                       ? record.origin.action
                                       : std::string(kOtherAction);
        ActionState& s = f.byActionState[{action, record.state}];
        ++s.runs;
        if (!record.Ended()) {
            // Only the first running background record is taken, which relies on the journal
            // giving the newest first.
            if (record.kind == "background" && !backgroundSeen) {
                backgroundSeen = true;
                f.backgroundStartedMs = record.startedMs;
            }
            // A run still going counts in the total for its state but has no end or duration yet.
            return;
        }
        s.lastEndMs = std::max(s.lastEndMs, record.endedMs);
        // A clock set back during the run could put the end before the start; such a run counts as
        // taking 0 ms.
        const std::int64_t ms = std::max<std::int64_t>(record.endedMs - record.startedMs, 0);
        Durations& d = f.durations[action];
        // No break at the first match, because the buckets are cumulative: a run of 45000 ms is
        // passed over by the bounds up to 30 and counted in the eight from 60 to 14400.
        for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
            if (ms <= kDurationBuckets[i] * 1000) ++d.buckets[i];
        }
        ++d.count;
        d.sumMs += ms;
    });
    return f;
}

// Walks byActionState twice, once for the totals and once for the end times, since samples of two
// families must not be mixed.
void writeRuns(Exposition& out, const RunFigures& f) {
    out.Family("installer_runs_total", "counter",
               "Runs of the control script among the newest " + std::to_string(kKeptRecords) +
                   " records of the journal, by action and state.");
    for (const auto& [key, s] : f.byActionState) {
        out.Sample("installer_runs_total", {{"action", key.first}, {"state", key.second}},
                   std::to_string(s.runs));
    }

    out.Family("installer_run_duration_seconds", "histogram",
               "How long ended runs of the control script took, by action.");
    for (const auto& [action, d] : f.durations) {
        for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
            // The label views point into to_string temporaries, which live until the call returns;
            // Sample has copied them by then.
            out.Sample("installer_run_duration_seconds_bucket",
                       {{"action", action}, {"le", std::to_string(kDurationBuckets[i])}},
                       std::to_string(d.buckets[i]));
        }
        // The format wants the +Inf bucket to equal the count, so both are written from the same
        // number.
        out.Sample("installer_run_duration_seconds_bucket", {{"action", action}, {"le", "+Inf"}},
                   std::to_string(d.count));
        out.Sample("installer_run_duration_seconds_sum", {{"action", action}}, seconds(d.sumMs));
        out.Sample("installer_run_duration_seconds_count", {{"action", action}},
                   std::to_string(d.count));
    }

    out.Family("installer_run_last_end_timestamp_seconds", "gauge",
               "When the last run of the action that ended in the state ended, in Unix time.");
    for (const auto& [key, s] : f.byActionState) {
        // Without an ended run there is no time to give; a 0 would read as an end in 1970.
        if (s.lastEndMs == 0) continue;
        out.Sample("installer_run_last_end_timestamp_seconds",
                   {{"action", key.first}, {"state", key.second}}, seconds(s.lastEndMs));
    }
}

}  // namespace

// Unlike HELP text, a label value stands in double quotes, so a quote in it is escaped too; a raw
// one would end the value early.
std::string EscapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The entry for requests without a route goes in first, because Count falls back to the front of
// the list and needs it to exist.
RequestCounts::RequestCounts() {
    routes_.emplace_back(std::string(kNoRoute));
}

// The list is not locked, so routes must be added before other threads start to count.
void RequestCounts::AddRoute(std::string route) {
    routes_.emplace_back(std::move(route));
}

// An empty or unknown route is counted under the first entry, so no request is lost and no new
// label value appears.
void RequestCounts::Count(std::string_view route, unsigned status) {
    // A handful of routes: a look through them costs less than a hash.
    Route* found = &routes_.front();
    if (!route.empty()) {
        for (auto& r : routes_) {
            if (r.name == route) {
                found = &r;
                break;
            }
        }
    }
    // Turns the status into an index into the four classes: 404 gives 4, then 2, which is 4xx.
    // Statuses below 200 are clamped into 2xx and those from 600 up into 5xx.
    const std::size_t cls = std::clamp<unsigned>(status / 100, 2, 5) - 2;
    // Relaxed order is enough, as each counter stands alone and no other data is read on the
    // strength of it.
    found->counts[cls].fetch_add(1, std::memory_order_relaxed);
}

// Reports counters that are still 0 as well, so a series exists before its first request. The
// loads are separate, so requests counted meanwhile may show in some counters and not in others.
void RequestCounts::Visit(
    const std::function<void(std::string_view, std::string_view, std::uint64_t)>& f) const {
    for (const auto& r : routes_) {
        for (std::size_t c = 0; c < kClasses; ++c) {
            f(r.name, kCodeClasses[c], r.counts[c].load(std::memory_order_relaxed));
        }
    }
}

std::string MetricsText(const Journal& journal, const MetricsSources& sources) {
    Exposition out;
    const RunFigures figures = runFigures(journal, sources);
    writeRuns(out, figures);

    // An unset source reads as not busy; the connection and request sources below may be unset
    // too.
    const bool busy = sources.backgroundBusy && sources.backgroundBusy();
    out.Family("installer_background_busy", "gauge",
               "1 while a background run of the control script is going, else 0.");
    out.Sample("installer_background_busy", {}, busy ? "1" : "0");
    out.Family("installer_background_run_started_timestamp_seconds", "gauge",
               "When the background run that is going started, in Unix time; 0 while none is.");
    out.Sample("installer_background_run_started_timestamp_seconds", {},
               seconds(figures.backgroundStartedMs));

    const platform::ConnectionTable::Counts connections =
        sources.connections ? sources.connections() : platform::ConnectionTable::Counts{};
    out.Family("installer_connections_open", "gauge", "Client connections open.");
    out.Sample("installer_connections_open", {}, std::to_string(connections.open));
    out.Family("installer_connections_waiting", "gauge",
               "Open client connections that wait for their client, not being answered.");
    out.Sample("installer_connections_waiting", {}, std::to_string(connections.waiting));
    out.Family("installer_connections_reclaimed_total", "counter",
               "Idle or stalled connections closed to make room for others.");
    out.Sample("installer_connections_reclaimed_total", {}, std::to_string(connections.reclaimed));

    out.Family("installer_http_requests_total", "counter",
               "HTTP requests answered, by route pattern and status class.");
    // Without request counts the family keeps its head but has no samples.
    if (sources.requests) {
        sources.requests->Visit(
            [&](std::string_view route, std::string_view code, std::uint64_t n) {
                out.Sample("installer_http_requests_total", {{"route", route}, {"code", code}},
                           std::to_string(n));
            });
    }

    out.Family("installer_build_info", "gauge", "The daemon's version, as a label; always 1.");
    out.Sample("installer_build_info", {{"version", sources.version}}, "1");
    return out.Take();
}

// The handler keeps a reference to the journal, which must outlive it; the sources and the access
// check are moved into the handler.
platform::Handler MetricsApi(const Journal& journal, MetricsSources sources, RunsAccess access) {
    return [&journal, sources = std::move(sources), access = std::move(access)](
               platform::ResponseWriter& w, platform::Request& r) {
        // Set before the token check, so that the refusal carries it as well as the page.
        w.Header().set(http::field::cache_control, "no-store");
        // A scraper sends its token as a header; a token in the URL would end up in logs.
        if (!access.tokenAllowed(r, platform::BearerToken(r.msg[http::field::authorization]))) {
            w.Header().set(http::field::content_type, "application/json");
            w.WriteHeader(403);
            w.Write(nlohmann::json{{"error", "wrong or missing token"}}.dump() + "\n");
            return;
        }
        w.Header().set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        w.Write(MetricsText(journal, sources));
    };
}

}  // namespace runs
