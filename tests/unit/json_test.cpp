/*
 * Pins down the text that the platform's JSON string writers append to a caller's string. encode
 * gives AppendJsonString an empty string to fill, so tables can compare exact bytes, while the
 * round-trip tests use nlohmann::json as an independent reader. JsonItems hands its text out in
 * pieces, so its tests concatenate them first, and for long lines compare the result with a single
 * AppendJsonString call.
 */
#include "platform/text/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

std::string encode(std::string_view s) {
    std::string out;
    platform::AppendJsonString(out, s);
    return out;
}

std::string repeat(std::string_view piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

struct EscapeCase {
    std::string input;
    std::string json;
};

TEST(JsonString, WritesTheExactBytesOfTheReplyFormat) {
    // The s suffix on the NUL case matters: a plain literal would end at the NUL and leave an
    // empty input. In the case e2 82 x, the two stray bytes give two escapes and the x survives,
    // so a broken sequence does not swallow the text after it.
    const EscapeCase cases[] = {
        {"", R"("")"},
        {"plain text 123", R"("plain text 123")"},
        {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {"\x01\x08\x0b\x0c\x1b\x1f", R"("\u0001\u0008\u000b\u000c\u001b\u001f")"},
        {"\0x"s, R"("\u0000x")"},
        // HTML-significant characters, so that a reply is safe to embed in a page.
        {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
        // Characters JSON does not require escaping stay raw.
        {"/ ' \x7f ~", "\"/ ' \x7f ~\""},
        {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
        {"a\u2028b\u2029c\u202a", "\"a\\u2028b\\u2029c\u202a\""},
        // A valid U+FFFD is text like any other; only bad bytes become the escape.
        {"\uFFFD", "\"\uFFFD\""},
        {"a\xffz", R"("a\ufffdz")"},
        {"\x80\xbf", R"("\ufffd\ufffd")"},
        // Each byte of a truncated, overlong or surrogate sequence is replaced on its own.
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xe2\x82x", R"("\ufffd\ufffdx")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
        {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
        {"ok\xc3\xa9\xc3<\xe2\x80\xa9", R"("ok)"
                                        "\xc3\xa9"
                                        R"(\ufffd\u003c\u2029")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(encode(c.input), c.json);
    }
}

TEST(JsonString, AppendsWithoutDisturbingWhatIsAlreadyThere) {
    std::string out = "{\"k\":";
    platform::AppendJsonString(out, "<v>");
    EXPECT_EQ(out, R"({"k":"\u003cv\u003e")");
}

// The parser throws on malformed JSON, so broken syntax fails here as well as changed text. The
// repeated input grows from 4000 bytes to 9002: each 4-byte piece becomes 9 because its < takes
// six characters, and the quotes add 2.
TEST(JsonString, ValidTextReadsBackUnchanged) {
    const std::string inputs[] = {
        "",
        "<script>alert(1)</script> & more",
        "tab\there \"quoted\" back\\slash",
        "\x01\x02\x1f\x7f",
        "line\u2028para\u2029end",
        "\u00e9\u4e2d\U0001F600\U0010FFFF\uFFFD",
        repeat("x<\u00e9", 1000),
    };
    for (const auto& s : inputs) {
        SCOPED_TRACE(testing::PrintToString(s));
        EXPECT_EQ(nlohmann::json::parse(encode(s)).get<std::string>(), s);
    }
}

// Random bytes rich in the characters that matter: the text is always valid JSON with nothing a
// page or a script parser could trip on, and valid UTF-8 reads back unchanged.
TEST(JsonString, AnyBytesGiveSafeJson) {
    constexpr std::array<char, 16> interesting = {'a',    '<',    '>',    '&',    '"',    '\\',
                                                  '\n',   '\x01', '\x7f', '\xe2', '\x80', '\xa8',
                                                  '\xc3', '\xa9', '\xf0', '\xff'};
    // The seed is fixed and the standard defines the sequence of mt19937, so a failing round fails
    // again on the next run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string s(rng() % 24, '\0');
        for (auto& ch : s) {
            ch = rng() % 2 ? interesting[rng() % interesting.size()] : static_cast<char>(rng());
        }
        SCOPED_TRACE(testing::PrintToString(s));
        const std::string json = encode(s);
        for (const char ch : json) {
            // char may be signed; without the cast a byte such as 0xc3 could compare as negative
            // and fail like a control character.
            ASSERT_GE(static_cast<unsigned char>(ch), 0x20);
            ASSERT_TRUE(ch != '<' && ch != '>' && ch != '&');
        }
        ASSERT_EQ(json.find("\xe2\x80\xa8"), std::string::npos);
        ASSERT_EQ(json.find("\xe2\x80\xa9"), std::string::npos);
        const auto decoded = nlohmann::json::parse(json).get<std::string>();

        // By default dump throws type_error on invalid UTF-8, which makes it a second opinion on
        // whether s was valid. Invalid input cannot read back equal, since its bad bytes became
        // U+FFFD, so only valid input is compared.
        bool valid = true;
        try {
            (void)nlohmann::json(s).dump();
        } catch (const nlohmann::json::type_error&) {
            valid = false;
        }
        if (valid) {
            ASSERT_EQ(decoded, s);
        }
    }
}

TEST(JsonStringArray, WritesEveryItemInOrder) {
    struct Case {
        std::vector<std::string> items;
        std::string json;
    };
    const Case cases[] = {
        {{}, "[]"},
        {{""}, R"([""])"},
        {{"a", "<b>", "c\n"}, R"(["a","\u003cb\u003e","c\n"])"},
    };
    for (const auto& c : cases) {
        std::string out;
        platform::AppendJsonStringArray(out, c.items);
        EXPECT_EQ(out, c.json);
    }
}

}  // namespace

namespace {

std::string joined(const platform::BlockText& text) {
    std::string out;
    for (const auto piece : text.Pieces()) out += piece;
    return out;
}

TEST(JsonItems, AreTheCommaSeparatedItemsOfTheArray) {
    platform::JsonItems items;
    // whole is still empty after the first loop, so the second can append to it and yield just the
    // three items, with commas but no brackets.
    std::string whole;
    for (const auto piece : items.Text().Pieces()) whole += piece;
    EXPECT_EQ(whole, "");
    for (const char* line : {"a", "<b>", "\"q\""}) items.push_back(line);
    for (const auto piece : items.Text().Pieces()) whole += piece;
    EXPECT_EQ(whole, R"("a","\u003cb\u003e","\"q\"")");
    EXPECT_EQ(items.size(), 3u);
}

}  // namespace

// A line far longer than the encoder's slice must encode exactly as it would whole, whatever
// falls at a slice's edge: a multi-byte character, an escape, an invalid byte.
TEST(JsonItems, LongLinesEncodeAsTheyWouldWhole) {
    // No unit may be empty, or the loop that grows line would never end. NUL is therefore built
    // with a count: the plain literal would convert to an empty string.
    const std::string units[] = {"x",    "\u00e4",   "\u20ac", "\U0001F600",        "<", "\u2028",
                                 "\xff", "\xe2\x80", "\"",     std::string(1, '\0')};
    for (const auto& unit : units) {
        // No unit is longer than 4 bytes, so leads of 0 to 3 let an edge at a fixed offset fall at
        // every position within a unit.
        for (std::size_t lead = 0; lead < 4; ++lead) {
            SCOPED_TRACE(::testing::Message() << "unit " << unit.size() << " bytes, lead " << lead);
            std::string line(lead, 'a');
            while (line.size() < (300 << 10)) line += unit;
            platform::JsonItems items;
            items.push_back("first");
            items.push_back(line);
            // The reference comes from one call over the whole line, so this shows that the two
            // ways agree; the exact bytes are held by the fixed tables.
            std::string want = "\"first\",";
            platform::AppendJsonString(want, line);
            ASSERT_EQ(joined(items.Text()), want);
        }
    }
}
