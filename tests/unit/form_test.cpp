/*
 * Checks how form values are decoded from a query string and how a request's body and query are
 * merged. The query tests call ParseQuery directly, then read the result both as a whole and by
 * name through All and FormValue. The request tests build a platform::Request from a table row,
 * run ParseForm and look at the name "t" only. A body contributes values just when method, content
 * type and size allow it, and those values come before the query's, so FormValue, which yields the
 * first one, prefers the body.
 */
#include "platform/http/form.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/http/limits.hpp"

namespace {

using namespace std::string_literals;
using platform::Values;

TEST(ParseQuery, DecodesPairsInOrderAndDropsOnlyTheFaultyOnes) {
    struct Case {
        std::string query;
        Values want;
    };
    // Names may repeat and keep their order, so "a=1&a=%4&a=2" yields 1 and 2 with the broken pair
    // gone. Splitting happens before decoding: "%3B" becomes a plain ";" inside a value, while a
    // literal ";" drops its pair. The s suffix on "\0" is needed because a plain literal would end
    // at the zero byte and give an empty string.
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
        {"a", {{"a", {""}}}},
        {"a=", {{"a", {""}}}},
        {"=v", {{"", {"v"}}}},
        {"=", {{"", {""}}}},
        {"&&a=1&", {{"a", {"1"}}}},
        {"a=b=c", {{"a", {"b=c"}}}},
        {"a+b=c+d%20e", {{"a b", {"c d e"}}}},
        {"%41%4a%4A=x%2By%2b", {{"AJJ", {"x+y+"}}}},
        {"a=%00&b=%e4%b8%AD", {{"a", {"\0"s}}, {"b", {"\xe4\xb8\xad"}}}},
        {"a=%ff", {{"a", {"\xff"}}}},
        // Pairs with ";" are dropped whole; the pairs around them still count.
        {"a=1;b=2&c=3", {{"c", {"3"}}}},
        {"a=1&;&b=2", {{"a", {"1"}}, {"b", {"2"}}}},
        {"t=x%3By&u=x;y", {{"t", {"x;y"}}}},
        // A malformed escape in the key or the value drops that pair only.
        {"a=%zz&b=2", {{"b", {"2"}}}},
        {"a=1&a=%4&a=2", {{"a", {"1", "2"}}}},
        {"a=%&b=%4g&c=%g4&d=1", {{"d", {"1"}}}},
        {"%=1&k%2=2&ok=3", {{"ok", {"3"}}}},
        {"a=50%", {}},
    };
    for (const auto& c : cases) {
        // PrintToString quotes and escapes the query, so an empty one is still visible in a
        // failure message.
        SCOPED_TRACE(testing::PrintToString(c.query));
        const Values got = platform::ParseQuery(c.query);
        EXPECT_EQ(got, c.want);
        // Looked up by name, a value is decoded alone: it must come out as in the whole.
        for (const auto& [name, values] : c.want.Decode()) {
            EXPECT_EQ(got.All(name), values);
            // front() is valid because each name expected in the table has at least one value.
            EXPECT_EQ(platform::FormValue(got, name), values.front());
        }
    }
}

// The query "a+b=1" has the key "a b", so asking for "a+b" finds nothing, and "%41=1" is found
// under A but not under "%41". A key with a broken escape, as in "a%=1", does not fall back to the
// part before it.
TEST(ParseQuery, NameMatchesOnlyTheWholeDecodedKey) {
    struct Case {
        std::string query;
        std::string name;
    };
    const Case cases[] = {
        {"ab=1", "a"},    {"a=1", "ab"}, {"a+b=1", "a"}, {"a+b=1", "a+b"},
        {"%41=1", "%41"}, {"a%=1", "a"}, {"a%4=1", "a"}, {"=1", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " " + c.name);
        const Values got = platform::ParseQuery(c.query);
        EXPECT_EQ(platform::FormValue(got, c.name), "");
        // FormValue gives "" both for an absent name and for an empty value; the empty list from
        // All is what proves absence.
        EXPECT_TRUE(got.All(c.name).empty());
    }
}

struct FormCase {
    // Also used as the test name suffix, so it must be unique in the table and hold only letters,
    // digits and underscores.
    std::string label;
    std::string method;
    // One header is added per entry, in order. An empty list means no header at all, whereas {""}
    // means a header with an empty value.
    std::vector<std::string> contentTypes;
    std::string body;
    std::string query;
    std::vector<std::string> wantT;
    // Set by the row alone and not derived from the body's size, so a row can mark a short body as
    // too large.
    bool bodyTooLarge = false;
};

platform::Request makeRequest(const FormCase& c) {
    platform::Request r;
    // Set as text, so that the lower-case "post" row reaches the parser unchanged.
    r.msg.method_string(c.method);
    r.msg.target("/installer");
    for (const auto& ct : c.contentTypes) r.msg.insert(platform::http::field::content_type, ct);
    r.msg.body() = c.body;
    r.raw_query = c.query;
    r.body_too_large = c.bodyTooLarge;
    return r;
}

const std::string kForm = "application/x-www-form-urlencoded";

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.label;
}

class RequestForm : public testing::TestWithParam<FormCase> {};

TEST_P(RequestForm, TakesBodyValuesBeforeQueryValues) {
    const FormCase& c = GetParam();
    const platform::Request request = makeRequest(c);
    const auto values = platform::ParseForm(request);
    EXPECT_EQ(values.All("t"), c.wantT);
    // When the first value is empty it still wins: wantT {"", "q"} expects "" here and not q.
    EXPECT_EQ(platform::FormValue(values, "t"), c.wantT.empty() ? "" : c.wantT.front());
}

// For "t=b1&x=1&t=b2" with query "t=q" the expected list is b1, b2, q. The type is compared
// without case and up to the first ";", so a malformed parameter does no harm, while an extra
// letter or second word makes it a different type. With two content type headers the first
// decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestForm,
    testing::Values(
        FormCase{"QueryOnly", "GET", {}, "", "t=q1&t=q2", {"q1", "q2"}},
        FormCase{"Nothing", "GET", {}, "", "", {}},
        FormCase{"GetBodyIgnored", "GET", {kForm}, "t=b", "t=q", {"q"}},
        FormCase{"HeadBodyIgnored", "HEAD", {kForm}, "t=b", "", {}},
        FormCase{"DeleteBodyIgnored", "DELETE", {kForm}, "t=b", "t=q", {"q"}},
        FormCase{"PostBodyFirst", "POST", {kForm}, "t=b1&x=1&t=b2", "t=q", {"b1", "b2", "q"}},
        FormCase{"PutBodyFirst", "PUT", {kForm}, "t=b", "t=q", {"b", "q"}},
        FormCase{"PatchBodyFirst", "PATCH", {kForm}, "t=b", "t=q", {"b", "q"}},
        FormCase{"PostBodyOnly", "POST", {kForm}, "t=b", "", {"b"}},
        FormCase{"PostNoBodyValueFallsBackToQuery", "POST", {kForm}, "x=1", "t=q", {"q"}},
        // Methods are case-sensitive tokens.
        FormCase{"LowerCasePostIsNotPost", "post", {kForm}, "t=b", "t=q", {"q"}},
        FormCase{
            "TypeIgnoresCase", "POST", {"Application/X-WWW-Form-URLEncoded"}, "t=b", "", {"b"}},
        FormCase{"TypeWithCharset", "POST", {kForm + "; charset=UTF-8"}, "t=b", "", {"b"}},
        FormCase{"TypeWithSpaces", "POST", {"  " + kForm + " ;charset=utf-8"}, "t=b", "", {"b"}},
        FormCase{"TypeWithTrailingSemicolon", "POST", {kForm + ";"}, "t=b", "", {"b"}},
        FormCase{"TypeWithMalformedParameter", "POST", {kForm + "; =x"}, "t=b", "", {"b"}},
        FormCase{
            "TypeTrimmedOfUnicodeSpace", "POST", {"\u00a0" + kForm + "\u3000"}, "t=b", "", {"b"}},
        FormCase{"TypeFoldsDottedCapitalI",
                 "POST",
                 {"appl\u0130cation/x-www-form-urlencoded"},
                 "t=b",
                 "",
                 {"b"}},
        FormCase{"FirstContentTypeCounts", "POST", {kForm, "text/plain"}, "t=b", "", {"b"}},
        FormCase{"FirstContentTypeCountsNotLater", "POST", {"text/plain", kForm}, "t=b", "", {}},
        FormCase{"MissingTypeIsOctetStream", "POST", {}, "t=b", "t=q", {"q"}},
        FormCase{"EmptyTypeIsOctetStream", "POST", {""}, "t=b", "t=q", {"q"}},
        FormCase{"OtherType", "POST", {"text/plain"}, "t=b", "t=q", {"q"}},
        FormCase{"TypeWithSuffix", "POST", {kForm + "x"}, "t=b", "", {}},
        FormCase{"TypeWithSecondWord", "POST", {kForm + " x"}, "t=b", "", {}},
        FormCase{"MultipartNotRead",
                 "POST",
                 {"multipart/form-data; boundary=XX"},
                 "--XX\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nb\r\n--XX--\r\n",
                 "t=q",
                 {"q"}},
        FormCase{"TooLargeBodyGivesNoValues", "POST", {kForm}, "", "t=q", {"q"}, true},
        FormCase{"TooLargeBodyIgnoredEvenIfKept", "POST", {kForm}, "t=b", "t=q", {"q"}, true},
        // Faulty pairs in either part are dropped; the rest of that part still counts.
        FormCase{
            "FaultyBodyPairsDropped", "POST", {kForm}, "t=%zz&t=a;b&t=ok+1", "t=q", {"ok 1", "q"}},
        FormCase{
            "FaultyQueryPairsDropped", "POST", {kForm}, "t=b", "t=%4&t=x;y&t=q%21", {"b", "q!"}},
        FormCase{"EmptyValueStillFirst", "POST", {kForm}, "t=", "t=q", {"", "q"}}),
    [](const testing::TestParamInfo<FormCase>& p) { return p.param.label; });

// body_too_large stays false in both requests, so the different outcome comes from the body's size
// alone.
TEST(RequestFormSize, BodyAtTheLimitCountsAndOneByteMoreDoesNot) {
    FormCase c{"", "POST", {kForm}, "t=b&pad=", "", {"b"}};
    // Fills the pad value with x until the body is exactly at the limit. The pair t=b stays in
    // front, so losing it one byte later shows that the whole body is ignored, not just cut at the
    // end.
    c.body.resize(platform::kMaxBodyBytes, 'x');
    const platform::Request at_limit = makeRequest(c);
    EXPECT_EQ(platform::FormValue(platform::ParseForm(at_limit), "t"), "b");
    c.body.push_back('x');
    const platform::Request over_limit = makeRequest(c);
    EXPECT_EQ(platform::FormValue(platform::ParseForm(over_limit), "t"), "");
}

}  // namespace
