/*
 * Turns what the daemon and the root runner say to each other into single lines of JSON and back.
 * The runner tries a line as a ping, then as a cancel, and only then as a run request, so the
 * first two decoders must tell "not mine" apart from "refused". Parsing is told not to throw: text
 * that is no JSON gives a discarded value, which fails the shape checks made before a field is
 * read. The encoders share one line writer, and nothing here keeps state between calls.
 */
#include "installer/run_request.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace installer {

namespace {

using Json = nlohmann::json;

// The control script's actions, the first word of every run.
constexpr std::array<std::string_view, 17> kActions = {
    "startall",        "startServerIdExec",  "stopall",    "install",    "check",
    "checkStartImage", "checkHealth",        "status",     "serverInfo", "update",
    "listImage",       "checkServerLatest",  "checkImage", "log",        "consoleLog",
    "downloadImage",   "downloadLatestImage"};
// Fixed words that follow an action: the services that "start" updates.
constexpr std::array<std::string_view, 2> kFixedWords = {"community", "doc"};

// The id becomes part of the output and exit file names, so this alphabet also keeps slashes and
// dots out of those paths.
bool isId(std::string_view id) {
    return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Milliseconds a request may give: up to about 292 years, so that nanoseconds never overflow.
constexpr std::int64_t kMaxMs = INT64_MAX / 1'000'000;

// An absent or null key succeeds and leaves out untouched, so the caller's default stands; a
// fraction, a string or a number out of range fails.
bool msValue(const Json& j, const char* key, std::optional<std::int64_t>& out) {
    if (!j.contains(key) || j[key].is_null()) return true;
    if (!j[key].is_number_integer()) return false;
    // An unsigned number above INT64_MAX wraps to a negative one here, so the check below refuses
    // it: 18446744073709551615 becomes -1.
    const auto ms = j[key].get<std::int64_t>();
    if (ms < 0 || ms > kMaxMs) return false;
    out = ms;
    return true;
}

std::string dumpLine(const Json& j) {
    // Bytes that are not UTF-8 are replaced, as dump would otherwise throw. Newlines inside
    // strings come out escaped, so the one added here is the only one and ends the message.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// What a request asks for; empty where "op" is missing or no string (a value of another type
// would make the JSON library throw rather than say no).
std::string opOf(const Json& j) {
    const auto op = j.find("op");
    return op != j.end() && op->is_string() ? op->get<std::string>() : std::string();
}

// An action counts only as the first word and a fixed word only after it: "log" passes first but
// not second, "doc" second but not first.
bool known(std::string_view word, bool first) {
    if (std::find(kActions.begin(), kActions.end(), word) != kActions.end()) return first;
    return !first && std::find(kFixedWords.begin(), kFixedWords.end(), word) != kFixedWords.end();
}

}  // namespace

std::string EncodeRunRequest(const RunRequest& request) {
    Json words = Json::array();
    for (const auto& w : request.words) {
        // The key carries the fromRequest flag across: the decoder checks a "word" against the
        // fixed lists, but takes a "value" as free text.
        words.push_back(w.fromRequest ? Json{{"value", w.text}} : Json{{"word", w.text}});
    }
    Json j{{"op", "start"},
           {"id", request.id},
           {"words", std::move(words)},
           {"kill_grace_ms", request.killGraceMs}};
    if (request.timeLimitMs) j["time_limit_ms"] = *request.timeLimitMs;
    return dumpLine(j);
}

platform::Result<RunRequest> DecodeRunRequest(std::string_view line) {
    if (line.size() > kMaxRunRequestBytes) return platform::Fail("request too large");
    const Json j = Json::parse(line, nullptr, false);
    // The order matters: each key is looked up by contains before operator[] reads it, since
    // reading a missing key of a const object is undefined.
    if (j.is_discarded() || !j.is_object() || opOf(j) != "start" || !j.contains("id") ||
        !j["id"].is_string() || !j.contains("words") || !j["words"].is_array()) {
        return platform::Fail("not a run request");
    }
    RunRequest request;
    request.id = j["id"].get<std::string>();
    if (!isId(request.id)) return platform::Fail("not a run id");
    for (const auto& w : j["words"]) {
        // Exactly one key is allowed, so an entry with both "value" and "word" is refused instead
        // of being read as either.
        const bool value =
            w.is_object() && w.size() == 1 && w.contains("value") && w["value"].is_string();
        const bool word =
            w.is_object() && w.size() == 1 && w.contains("word") && w["word"].is_string();
        if (!value && !word) return platform::Fail("not a word");
        std::string text = w[value ? "value" : "word"].get<std::string>();
        if (text.find('\0') != std::string::npos) return platform::Fail("a word holds a NUL byte");
        // The list is still empty only while the first word is checked, so the push has to come
        // after these tests.
        if (word && !known(text, request.words.empty())) {
            return platform::Fail("not a word of the control script");
        }
        // Even {"value":"install"} is refused in first place: the action must come as a "word",
        // the kind checked against the list.
        if (value && request.words.empty()) return platform::Fail("a run begins with an action");
        request.words.push_back({std::move(text), value});
    }
    if (request.words.empty()) return platform::Fail("a run begins with an action");
    std::optional<std::int64_t> grace;
    // An absent limit is an empty optional, which never equals 0, so only an explicit 0 is refused
    // here. A grace of 0 is allowed, and an absent one keeps the struct's 10000.
    if (!msValue(j, "time_limit_ms", request.timeLimitMs) || !msValue(j, "kill_grace_ms", grace) ||
        request.timeLimitMs == 0) {
        return platform::Fail("not a time in milliseconds");
    }
    if (grace) request.killGraceMs = *grace;
    return request;
}

std::string EncodeCancelRequest(const std::string& id) {
    return dumpLine(Json{{"op", "cancel"}, {"id", id}});
}

platform::Result<std::optional<std::string>> DecodeCancelRequest(std::string_view line) {
    const std::optional<std::string> none;
    // An oversized line is passed on as no cancel, unparsed; DecodeRunRequest then refuses it with
    // its own reason.
    if (line.size() > kMaxRunRequestBytes) return none;
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || opOf(j) != "cancel") return none;
    if (!j.contains("id") || !j["id"].is_string() || !isId(j["id"].get<std::string>())) {
        return platform::Fail("not a run id");
    }
    return std::optional<std::string>(j["id"].get<std::string>());
}

std::string EncodePingRequest() {
    return dumpLine(Json{{"op", "ping"}});
}

bool IsPingRequest(std::string_view line) {
    if (line.size() > kMaxRunRequestBytes) return false;
    const Json j = Json::parse(line, nullptr, false);
    // A ping with any further key is not a ping. A discarded value is no object, so bad JSON ends
    // here too.
    return j.is_object() && j.size() == 1 && opOf(j) == "ping";
}

std::string EncodePingAnswer() {
    return dumpLine(Json{{"ready", true}});
}

std::string EncodeCancelAnswer(const CancelAnswer& answer) {
    if (answer.asked) return dumpLine(Json{{"cancelled", true}});
    // No error and not asked means that the keeper has ended, so a failure must always bring a
    // text or it would be sent as "ended".
    if (answer.error.empty()) return dumpLine(Json{{"ended", true}});
    return dumpLine(Json{{"error", answer.error}});
}

CancelAnswer DecodeCancelAnswer(std::string_view line) {
    const Json j = Json::parse(line, nullptr, false);
    // Only a literal true counts: {"cancelled":false} falls through to the later checks, and so
    // does an empty line, which ends at the last return.
    const auto yes = [&j](const char* key) {
        return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
    };
    if (yes("cancelled")) return {true, {}};
    if (yes("ended")) return {false, {}};
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
        return {false, j["error"].get<std::string>()};
    }
    return {false, "the runner gave no answer"};
}

std::string EncodeRunStarted(const RunStarted& started) {
    return dumpLine(started.keeper > 0 ? Json{{"keeper", started.keeper}}
                                       : Json{{"error", started.error}});
}

RunStarted DecodeRunStarted(std::string_view line) {
    RunStarted started;
    const Json j = Json::parse(line, nullptr, false);
    // A pid of 0 or less is not taken as a start; keeper then stays -1 and the error branches
    // apply.
    if (j.is_object() && j.contains("keeper") && j["keeper"].is_number_integer() &&
        j["keeper"].get<long>() > 0) {
        started.keeper = j["keeper"].get<long>();
    } else if (j.is_object() && j.contains("error") && j["error"].is_string()) {
        started.error = j["error"].get<std::string>();
    } else {
        started.error = "the runner gave no answer";
    }
    return started;
}

}  // namespace installer
