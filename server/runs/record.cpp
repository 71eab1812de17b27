/*
 * Turns run records into single JSON lines and back, and cuts their values to fixed bounds.
 * Writing goes through toJson and dump; ParseRecord reads a line, fills a record with fromJson and
 * passes it to Bounded. Times are Unix milliseconds in memory and text in the JSON, so Rfc3339 and
 * parseRfc3339 have to agree on the format.
 */
#include "runs/record.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/text/utf8.hpp"

namespace runs {
namespace {

using Json = nlohmann::json;

// Request values may hold any bytes: the journal and the API carry them as U+FFFD.
std::string dump(const Json& j) {
    // With an indent of -1 the object stays on one line, as a journal of one record per line
    // needs. The default error handler would throw on bytes that are not UTF-8.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json toJson(const RunRecord& r) {
    Json j = {
        {"id", r.id},
        {"kind", r.kind},
        {"endpoint", r.origin.endpoint},
        {"action", r.origin.action},
        {"words", r.words},
        {"words_bytes", r.wordsBytes},
        {"command", r.command},
        {"command_bytes", r.commandBytes},
        {"truncated", r.truncated},
        {"client", r.origin.client},
        {"started_at", Rfc3339(r.startedMs)},
        {"state", r.state},
        {"lines", r.lines},
        {"bytes", r.bytes},
        {"output_kept", r.outputKept},
        {"output_cut", r.outputCut},
    };
    // Left out when empty, as keeper_pid is when 0; fromJson reads a missing key as that same
    // value. The others below are written as null when they have no value.
    if (!r.origin.forwardedFor.empty()) j["forwarded_for"] = r.origin.forwardedFor;
    j["ended_at"] = r.endedMs ? Json(Rfc3339(r.endedMs)) : Json(nullptr);
    j["duration_ms"] = r.endedMs ? Json(r.endedMs - r.startedMs) : Json(nullptr);
    j["exit_code"] = r.exitCode ? Json(*r.exitCode) : Json(nullptr);
    j["signal"] = r.signal.empty() ? Json(nullptr) : Json(r.signal);
    j["reason"] = r.reason.empty() ? Json(nullptr) : Json(r.reason);
    j["time_limit_ms"] = r.timeLimitMs ? Json(*r.timeLimitMs) : Json(nullptr);
    if (r.keeper) j["keeper_pid"] = r.keeper;
    return j;
}

// Reads what Rfc3339 writes: all seven numbers must be found, or the result is 0. For example,
// 1970-01-01T00:00:01.500Z gives 1 * 1000 + 500 = 1500.
std::int64_t parseRfc3339(const std::string& text) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        return 0;
    }
    // A tm counts years from 1900 and months from 0. timegm takes it as UTC, where mktime would
    // apply the local time zone.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + ms;
}

// Only id, kind, started_at and state are required: at() throws without them, and ParseRecord
// catches that. Other keys have defaults, and the nullable ones are type-checked first because
// converting a null would throw.
RunRecord fromJson(const Json& j) {
    RunRecord r;
    r.id = j.at("id").get<std::string>();
    r.kind = j.at("kind").get<std::string>();
    r.origin.endpoint = j.value("endpoint", "");
    r.origin.action = j.value("action", "");
    r.origin.client = j.value("client", "");
    r.origin.forwardedFor = j.value("forwarded_for", "");
    r.words = j.value("words", std::vector<std::string>{});
    r.command = j.value("command", "");
    r.wordsBytes = j.value("words_bytes", std::uint64_t{0});
    r.commandBytes = j.value("command_bytes", std::uint64_t{0});
    r.truncated = j.value("truncated", false);
    r.startedMs = parseRfc3339(j.at("started_at").get<std::string>());
    if (j.contains("ended_at") && j["ended_at"].is_string()) {
        r.endedMs = parseRfc3339(j["ended_at"].get<std::string>());
    }
    r.state = j.at("state").get<std::string>();
    if (j.contains("exit_code") && j["exit_code"].is_number_integer()) {
        r.exitCode = j["exit_code"].get<int>();
    }
    if (j.contains("signal") && j["signal"].is_string()) r.signal = j["signal"];
    if (j.contains("reason") && j["reason"].is_string()) r.reason = j["reason"];
    r.lines = j.value("lines", std::uint64_t{0});
    r.bytes = j.value("bytes", std::uint64_t{0});
    r.outputKept = j.value("output_kept", true);
    r.outputCut = j.value("output_cut", false);
    r.keeper = j.value("keeper_pid", 0);
    if (j.contains("time_limit_ms") && j["time_limit_ms"].is_number_integer()) {
        r.timeLimitMs = j["time_limit_ms"].get<std::int64_t>();
    }
    return r;
}

// Sets cut when it shortens and never clears it, so one flag can gather several calls. The
// marker's 5 bytes come out of max: with max 256, a 300-byte value is cut at the rune boundary
// found for 251.
std::string cutTo(std::string value, std::size_t max, bool& cut) {
    if (value.size() <= max) return value;
    cut = true;
    value.resize(platform::RuneBoundary(value, max - kCutMarker.size()));
    value += kCutMarker;
    return value;
}

std::uint64_t totalBytes(const std::vector<std::string>& words) {
    std::uint64_t n = 0;
    for (const auto& w : words) n += w.size();
    return n;
}

// The words cut as if joined: whole words while they fit, then a cut one ending in the marker.
std::vector<std::string> cutWords(std::vector<std::string> words, bool& cut) {
    if (totalBytes(words) <= kMaxRecordWordsBytes && words.size() <= kMaxRecordWords) {
        return words;
    }
    cut = true;
    // Room for the marker is set aside first, so that it fits whichever way the loop ends. With
    // ASCII words of 4000 and 200 bytes, the first is kept whole, the second is cut to 4091 - 4000
    // = 91, and the 5-byte marker brings the total to 4096.
    const std::size_t usable = kMaxRecordWordsBytes - kCutMarker.size();
    std::vector<std::string> kept;
    std::size_t used = 0;
    for (auto& word : words) {
        // Too many words, whatever their size: of 70 short words the first 64 stay, and the 64th
        // gets the marker.
        if (kept.size() == kMaxRecordWords) {
            kept.back() += kCutMarker;
            break;
        }
        if (used + word.size() > usable) {
            word.resize(platform::RuneBoundary(word, usable - used));
            kept.push_back(std::move(word) + std::string(kCutMarker));
            break;
        }
        used += word.size();
        kept.push_back(std::move(word));
    }
    return kept;
}

}  // namespace

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Rfc3339(std::int64_t ms) {
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return buf;
}

std::string RunRecord::Json() const {
    return dump(toJson(*this));
}

// Encodes on first use although const, which is why callers need the lock. Update only drops this
// pointer, so text already handed out stays valid and unchanged.
std::shared_ptr<const std::string> EncodedRecord::Json() const {
    if (!json_) json_ = std::make_shared<const std::string>(record_.Json());
    return json_;
}

// Whole lengths are taken before the cuts shorten the values. A second pass changes nothing: cut
// values already fit, the larger length wins, and truncated stays set.
RunRecord Bounded(RunRecord r) {
    // A record loaded from the journal is cut already and knows its whole lengths.
    r.wordsBytes = std::max(r.wordsBytes, totalBytes(r.words));
    r.commandBytes = std::max<std::uint64_t>(r.commandBytes, r.command.size());
    bool cut = false;
    r.words = cutWords(std::move(r.words), cut);
    r.command = cutTo(std::move(r.command), kMaxRecordCommandBytes, cut);
    for (std::string* field : {&r.origin.endpoint, &r.origin.action, &r.origin.client,
                               &r.origin.forwardedFor, &r.kind, &r.state, &r.signal}) {
        *field = cutTo(std::move(*field), kMaxRecordFieldBytes, cut);
    }
    r.truncated = r.truncated || cut;
    return r;
}

bool ValidRunId(std::string_view id) {
    return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

RunOrigin OriginOf(std::string endpoint, std::string action, const std::string& remoteAddr,
                   const std::string& forwardedFor) {
    return RunOrigin{std::move(endpoint), std::move(action), remoteAddr, forwardedFor};
}

platform::Result<RunRecord> ParseRecord(std::string_view line) {
    // The JSON library reports a malformed or incomplete record only by throwing; its words
    // become the failure here, at its edge.
    try {
        return Bounded(fromJson(Json::parse(line)));
    } catch (const Json::exception& e) {
        return platform::Fail(e.what());
    }
}

}  // namespace runs
