#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"
#include "runs/journal.hpp"
#include "runs/record.hpp"
#include "runs/runner.hpp"

namespace runs {

// What the runs API asks of the application that guards it.
struct RunsAccess {
    // Whether token (a form value or "Authorization: Bearer") lets r read the records; the
    // application logs a refusal as it logs its own.
    std::function<bool(const platform::Request& r, std::string_view token)> tokenAllowed;
    // What an allowed token may do beyond reading: "operator" or "read-only".
    std::function<std::string(std::string_view token)> accessOf;
    // Whether r may read record without the token.
    std::function<bool(const platform::Request& r, const RunRecord& record)> openWithoutToken;
    // For a list asked for without any token: which records r may see in it, or null when it
    // may list nothing without the token (the list is then refused as any request without it).
    std::function<std::function<bool(const RunRecord& record)>(const platform::Request& r)>
        listWithoutToken;
    // Whether token is the operator's, the one token that may stop a run; the application logs
    // a refusal.
    std::function<bool(const platform::Request& r, std::string_view token)> operatorAllowed;
    // Asks for the run id to be cancelled for r, which holds the operator's token, and logs it.
    std::function<CancelOutcome(const platform::Request& r, const std::string& id)> cancel;
};

// "/runs" and "/runs/": the records of the script's runs and their output, behind the token, as
// plain JSON documents; a run's output also as Server-Sent Events that follow it to its end, and
// the list as Server-Sent Events of each new run and each run's end; "POST /runs/ID/cancel"
// stops a run. The cancel asks the run's keeper, which may take long to answer, while every
// other route of the subtree answers from the journal at once: whoever registers the API says
// how the cancel route is served (platform::MayWait).
platform::Handler RunsApi(Journal& journal, RunsAccess access,
                          const std::function<platform::Handler(platform::Handler)>& cancelRoute);

// Ends every event stream now, and any that starts later at once, each with a last event that
// tells its client to come back after a second ("retry: 1000", "event: reconnect") and resume
// from the last event it had: for a stop, so that no stream holds it and no follower takes the
// close for the run's end. Whether every stream had ended within wait (one whose client does not
// read may not).
bool EndStreams(std::chrono::milliseconds wait);

}  // namespace runs
