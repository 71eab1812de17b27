#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/lines.hpp"

namespace common {

// Reply codes.
inline constexpr std::int64_t CodeSuccess = 100000;
inline constexpr std::int64_t CodeBusy = 100001;
inline constexpr std::int64_t CodeInstallFailed = 100002;
inline constexpr std::int64_t CodeCheckFailed = 100003;
inline constexpr std::int64_t CodeStartImageMissing = 100004;
inline constexpr std::int64_t CodeHealthFailed = 100005;
inline constexpr std::int64_t CodeUpdateFailed = 100006;
inline constexpr std::int64_t CodeListImageFailed = 100007;
inline constexpr std::int64_t CodeServerLatestFailed = 100008;
inline constexpr std::int64_t CodeCheckImageFailed = 100009;
inline constexpr std::int64_t CodeStatusFailed = 100010;
inline constexpr std::int64_t CodeStopFailed = 100011;
inline constexpr std::int64_t CodeLogFailed = 100012;
inline constexpr std::int64_t CodeConsoleLogFailed = 100013;
inline constexpr std::int64_t CodeServerInfoFailed = 100014;
inline constexpr std::int64_t CodeIllegalStage = 999997;
inline constexpr std::int64_t CodeFirstInstallClosed = 999998;
inline constexpr std::int64_t CodeTokenFailed = 999999;

// The reply object: {"code":...,"message":[...]} with HTML-safe escaping.
std::string TransferStringSliceToJson(std::int64_t code, const platform::Lines& message);

struct Resp {
    platform::ResponseWriter& w;
    std::int64_t Code = CodeSuccess;
    platform::Lines Message;

    // A JSON reply, status 200 unless one is given.
    void returnResp(std::optional<unsigned> status = std::nullopt) const;
    // The same JSON as a download named file_<local time>.json.
    void returnRespFile() const;
};

// One word after the script name: a fixed word as written, or a request value that reaches the
// script as exactly one argument (and as none when empty).
struct ActionWord {
    std::string text;
    bool fromRequest = false;
};
using ActionWords = std::vector<ActionWord>;
inline ActionWord Fixed(std::string text) {
    return {std::move(text), false};
}
inline ActionWord Value(std::string text) {
    return {std::move(text), true};
}

// "./service.sh " followed by the words, request values quoted for the shell.
std::string CommandLine(const ActionWords& words);

// The text as one literal shell word.
std::string ShellQuote(std::string_view s);

int execRespCode(platform::ResponseWriter& w, const ActionWords& words,
                 std::string_view successText, std::string_view failureText,
                 std::int64_t failureCode);
int execRespMsg(platform::ResponseWriter& w, const ActionWords& words, std::int64_t failureCode);
int execRespFile(platform::ResponseWriter& w, const ActionWords& words, std::int64_t failureCode);
int execCode(const ActionWords& words);

// Writes the reply envelope around JSON array items already encoded (comma-separated), which
// owner keeps alive until the reply has been sent.
void WriteReply(platform::ResponseWriter& w, std::int64_t code,
                const std::vector<std::string_view>& items, std::shared_ptr<const void> owner);

// "/installer": day-to-day operation behind the token.
void Installer(platform::ResponseWriter& w, platform::Request& r);
// "/firstinstaller": first installation, open until the first start has succeeded.
void FirstInstaller(platform::ResponseWriter& w, platform::Request& r);

}  // namespace common
