/*
 * Checks the installer's JSON replies at two levels: the bare encoder, and the Resp object that
 * writes through a platform::ResponseWriter. The encoder's output is compared as exact text and
 * then parsed back, which pins both the escaping and the meaning. The Resp tests give a writer to
 * the object, call one return method, and read the status, headers and body back from that same
 * writer.
 */
#include "installer/resp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

namespace {

TEST(ReplyJson, EncodesCodeAndMessageLinesExactly) {
    struct Case {
        const char* name;
        std::int64_t code;
        std::vector<std::string> lines;
        std::string want;
    };
    const Case cases[] = {
        {"empty list is an array", 100000, {}, R"({"code":100000,"message":[]})"},
        {"plain lines", 100010, {"a", "b c"}, R"({"code":100010,"message":["a","b c"]})"},
        {"html characters escaped",
         100000,
         {"<b>&</b>"},
         R"({"code":100000,"message":["\u003cb\u003e\u0026\u003c/b\u003e"]})"},
        {"quotes, backslashes and controls",
         1,
         {"\"\\\t\x01"},
         R"({"code":1,"message":["\"\\\t\u0001"]})"},
        {"negative code", -1, {""}, R"({"code":-1,"message":[""]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got =
            installer::TransferStringSliceToJson(c.code, platform::Lines(c.lines));
        EXPECT_EQ(got, c.want);
        const auto parsed = nlohmann::json::parse(got);
        EXPECT_EQ(parsed["code"].get<std::int64_t>(), c.code);
        EXPECT_EQ(parsed["message"].get<std::vector<std::string>>(), c.lines);
    }
}

TEST(ReplyJson, ReplyCarriesJsonTypeStatusAndLineFeed) {
    platform::ResponseWriter w;
    // A content type set beforehand has to be replaced by the reply's own.
    w.Header().set(platform::http::field::content_type, "text/html");
    installer::Resp{w, installer::CodeTokenFailed, {"no"}}.returnResp(403);
    EXPECT_EQ(w.Status(), 403u);
    EXPECT_EQ(w.Header()[platform::http::field::content_type], "application/json;charset=utf-8");
    EXPECT_EQ(w.Body(), "{\"code\":999999,\"message\":[\"no\"]}\n");

    platform::ResponseWriter ok;
    installer::Resp{ok, installer::CodeSuccess, {}}.returnResp();
    EXPECT_EQ(ok.Status(), 200u);
}

TEST(ReplyJson, DownloadIsNamedByLocalTime) {
    platform::ResponseWriter w;
    installer::Resp{w, installer::CodeSuccess, {"x"}}.returnRespFile();
    EXPECT_EQ(w.Status(), 200u);
    EXPECT_EQ(w.Header()[platform::http::field::content_type], "application/octet-stream");
    // Only the shape is checked: exactly 14 digits between file_ and .json, whatever their value.
    const std::string disposition(w.Header()[platform::http::field::content_disposition]);
    EXPECT_TRUE(
        std::regex_match(disposition, std::regex(R"(attachment;filename=file_\d{14}\.json)")))
        << disposition;
    EXPECT_EQ(w.Body(), "{\"code\":100000,\"message\":[\"x\"]}\n");
}

}  // namespace
