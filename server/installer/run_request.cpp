#include "installer/run_request.hpp"

#include <algorithm>
#include <array>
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

bool isId(std::string_view id) {
    return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool known(std::string_view word, bool first) {
    if (std::find(kActions.begin(), kActions.end(), word) != kActions.end()) return first;
    return !first && std::find(kFixedWords.begin(), kFixedWords.end(), word) != kFixedWords.end();
}

}  // namespace

std::string EncodeRunRequest(const RunRequest& request) {
    Json words = Json::array();
    for (const auto& w : request.words) {
        words.push_back(w.fromRequest ? Json{{"value", w.text}} : Json{{"word", w.text}});
    }
    return Json{{"op", "start"}, {"id", request.id}, {"words", std::move(words)}}.dump(
               -1, ' ', false, Json::error_handler_t::replace) +
           "\n";
}

std::optional<RunRequest> DecodeRunRequest(std::string_view line, std::string& why) {
    if (line.size() > kMaxRunRequestBytes) {
        why = "request too large";
        return std::nullopt;
    }
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("op", "") != "start" || !j.contains("id") ||
        !j["id"].is_string() || !j.contains("words") || !j["words"].is_array()) {
        why = "not a run request";
        return std::nullopt;
    }
    RunRequest request;
    request.id = j["id"].get<std::string>();
    if (!isId(request.id)) {
        why = "not a run id";
        return std::nullopt;
    }
    for (const auto& w : j["words"]) {
        const bool value =
            w.is_object() && w.size() == 1 && w.contains("value") && w["value"].is_string();
        const bool word =
            w.is_object() && w.size() == 1 && w.contains("word") && w["word"].is_string();
        if (!value && !word) {
            why = "not a word";
            return std::nullopt;
        }
        std::string text = w[value ? "value" : "word"].get<std::string>();
        if (text.find('\0') != std::string::npos) {
            why = "a word holds a NUL byte";
            return std::nullopt;
        }
        if (word && !known(text, request.words.empty())) {
            why = "not a word of the control script";
            return std::nullopt;
        }
        if (value && request.words.empty()) {
            why = "a run begins with an action";
            return std::nullopt;
        }
        request.words.push_back({std::move(text), value});
    }
    if (request.words.empty()) {
        why = "a run begins with an action";
        return std::nullopt;
    }
    return request;
}

std::string EncodeRunStarted(const RunStarted& started) {
    const Json j =
        started.keeper > 0 ? Json{{"keeper", started.keeper}} : Json{{"error", started.error}};
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

RunStarted DecodeRunStarted(std::string_view line) {
    RunStarted started;
    const Json j = Json::parse(line, nullptr, false);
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
