#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/connection_table.hpp"
#include "platform/http/handler.hpp"
#include "runs/journal.hpp"
#include "runs/runs_api.hpp"

namespace runs {

// Requests answered, by the route pattern that answered them and the class of their status. The
// routes are all added before the first count, so counting takes no lock and no label can come
// from a client.
class RequestCounts {
  public:
    // A request that no route answered (the router's own redirect or 404) counts as this route.
    static constexpr std::string_view kNoRoute = "none";

    RequestCounts();
    RequestCounts(const RequestCounts&) = delete;
    RequestCounts& operator=(const RequestCounts&) = delete;

    // Not safe while Count or Visit runs: add every route before serving.
    void AddRoute(std::string route);
    // route as the router returned it: a pattern, or empty. A route never added counts as
    // kNoRoute.
    void Count(std::string_view route, unsigned status);

    // Calls f with each route, each status class ("2xx".."5xx") and its count.
    void Visit(const std::function<void(std::string_view route, std::string_view code,
                                        std::uint64_t count)>& f) const;

  private:
    static constexpr std::size_t kClasses = 4;  // 2xx to 5xx
    struct Route {
        explicit Route(std::string n) : name(std::move(n)) {}
        std::string name;
        std::array<std::atomic<std::uint64_t>, kClasses> counts{};
    };
    // Never moves a route once added; the first is kNoRoute.
    std::deque<Route> routes_;
};

// Where the figures that are not in the journal come from.
struct MetricsSources {
    // Action names that become label values as they are; any other counts as "other", since a
    // client chooses the action it sends.
    std::set<std::string, std::less<>> knownActions;
    std::function<bool()> backgroundBusy;
    std::function<platform::ConnectionTable::Counts()> connections;
    const RequestCounts* requests = nullptr;
    std::string version;
};

// The label value of an action for the metrics.
inline constexpr std::string_view kOtherAction = "other";

// Every metric in the Prometheus text exposition format 0.0.4. The run figures are computed from
// the newest kKeptRecords records of the journal, so they survive a restart for as long as the
// journal keeps the runs.
std::string MetricsText(const Journal& journal, const MetricsSources& sources);

// "/metrics": MetricsText for a request whose "Authorization: Bearer" token access allows.
platform::Handler MetricsApi(const Journal& journal, MetricsSources sources, RunsAccess access);

// A label value as the text format writes it: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace runs
