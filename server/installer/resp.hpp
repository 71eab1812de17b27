#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"
#include "platform/text/lines.hpp"

namespace installer {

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

// Writes the reply envelope around JSON array items already encoded (comma-separated), which
// owner keeps alive until the reply has been sent.
void WriteEnvelope(platform::ResponseWriter& w, std::int64_t code,
                   const std::vector<std::string_view>& items, std::shared_ptr<const void> owner);

}  // namespace installer
