/*
 * Checks the messages that start a run, cancel one and answer either request, by encoding and
 * decoding them and by feeding the decoders hand-written lines. A decoder's result is tested for
 * success first, then read for its value or its error text. The same run id serves nearly
 * throughout, so a refusal points at the part that was changed. No process is started here: the
 * tests deal in strings alone.
 */
#include "installer/run_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using installer::DecodeRunRequest;
using installer::EncodeRunRequest;
using installer::Fixed;
using installer::RunRequest;
using installer::Value;

TEST(RunRequest, WordsAndValuesComeThroughAsTheyWere) {
    // The value holds a quote, a line feed and shell syntax on purpose: the codec must carry them
    // as data, neither refusing nor altering them.
    const RunRequest sent{
        "1a27c2a612824412",
        {Fixed("update"), Fixed("community"), Value("1.0'; rm -rf / #\n$(id) \xff")}};
    const auto got = DecodeRunRequest(EncodeRunRequest(sent));
    ASSERT_TRUE(got) << got.why();
    EXPECT_EQ(got->id, sent.id);
    // Stops the test on a wrong count, because the loop and the checks after it index three words.
    ASSERT_EQ(got->words.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The flag tells a Value from a Fixed word. If it were lost on the way, request text could
        // pass for a word of the script.
        EXPECT_EQ(got->words[i].fromRequest, sent.words[i].fromRequest);
    }
    EXPECT_EQ(got->words[0].text, "update");
    // Bytes that are not UTF-8 travel as U+FFFD, as the record keeps them.
    EXPECT_EQ(got->words[2].text, "1.0'; rm -rf / #\n$(id) \xef\xbf\xbd");
}

// A daemon taken over can ask for no more than a token holder: an action of the script and its
// values, never a word of its own choosing in the command line.
TEST(RunRequest, AnythingButAnActionAndItsValuesIsRefused) {
    // A well-formed id for the cases whose fault lies elsewhere.
    const std::string id = "\"id\":\"1a27c2a612824412\"";
    struct Case {
        const char* name;
        std::string line;
    };
    const Case cases[] = {
        {"not JSON", "start status"},
        {"no op", "{" + id + ",\"words\":[{\"word\":\"status\"}]}"},
        {"another op", "{\"op\":\"exec\"," + id + ",\"words\":[{\"word\":\"status\"}]}"},
        {"an op that is no string",
         "{\"op\":[\"start\"]," + id + ",\"words\":[{\"word\":\"status\"}]}"},
        {"short id", "{\"op\":\"start\",\"id\":\"1a27\",\"words\":[{\"word\":\"status\"}]}"},
        {"id with a slash",
         "{\"op\":\"start\",\"id\":\"../../etc/passw\",\"words\":[{\"word\":\"status\"}]}"},
        {"upper-case id",
         "{\"op\":\"start\",\"id\":\"1A27C2A612824412\",\"words\":[{\"word\":\"status\"}]}"},
        {"no words", "{\"op\":\"start\"," + id + ",\"words\":[]}"},
        {"unknown action", "{\"op\":\"start\"," + id + ",\"words\":[{\"word\":\"reboot\"}]}"},
        {"a value first", "{\"op\":\"start\"," + id + ",\"words\":[{\"value\":\"status\"}]}"},
        {"a fixed word that is shell",
         "{\"op\":\"start\"," + id + ",\"words\":[{\"word\":\"status\"},{\"word\":\";id\"}]}"},
        {"an action as a later fixed word",
         "{\"op\":\"start\"," + id + ",\"words\":[{\"word\":\"status\"},{\"word\":\"stopall\"}]}"},
        {"a NUL in a value", "{\"op\":\"start\"," + id +
                                 ",\"words\":[{\"word\":\"install\"},{\"value\":\"a\\u0000b\"}]}"},
        {"a word of another shape",
         "{\"op\":\"start\"," + id + ",\"words\":[{\"word\":\"install\",\"value\":\"x\"}]}"},
        {"a command line",
         "{\"op\":\"start\"," + id + ",\"words\":[{\"word\":\"status\"}],\"command\":\"id\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = DecodeRunRequest(c.line);
        // A key beside the known ones is ignored, never used.
        if (std::string(c.name) == "a command line") {
            ASSERT_TRUE(got);
            // The line is rebuilt from the decoded words alone, so the "id" held by the extra key
            // leaves no trace in it.
            EXPECT_EQ(installer::CommandLine(got->words), "./service.sh status");
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_FALSE(got.error().text.empty());
    }
    EXPECT_FALSE(DecodeRunRequest(std::string(installer::kMaxRunRequestBytes + 1, ' ')));
    // Nor is a request of another kind whose op is no string taken for one, or a fault.
    const std::string odd = R"({"op":{"cancel":1},"id":"1a27c2a612824412"})";
    // There are three outcomes: an error, success with an id, and success with nothing, which
    // means the line is no cancel. An op that is an object gives the third.
    const auto cancel = installer::DecodeCancelRequest(odd);
    ASSERT_TRUE(cancel);
    EXPECT_FALSE(*cancel);
    EXPECT_FALSE(installer::IsPingRequest(R"({"op":7})"));
}

// The limit and the grace reach the keeper as sent; a time that is no count of milliseconds is
// refused rather than read as none.
TEST(RunRequest, TimeLimitAndGraceComeThroughOrTheRequestIsRefused) {
    RunRequest sent{"1a27c2a612824412", {Fixed("startall")}};
    sent.timeLimitMs = 1'800'000;
    sent.killGraceMs = 300;
    const auto got = DecodeRunRequest(EncodeRunRequest(sent));
    ASSERT_TRUE(got) << got.why();
    EXPECT_EQ(got->timeLimitMs, 1'800'000);
    EXPECT_EQ(got->killGraceMs, 300);
    // No limit has to arrive as an absent value and not as 0, which the decoder refuses below.
    sent.timeLimitMs.reset();
    const auto unlimited = DecodeRunRequest(EncodeRunRequest(sent));
    ASSERT_TRUE(unlimited) << unlimited.why();
    EXPECT_FALSE(unlimited->timeLimitMs);

    // Left open after the comma: each tail adds one time field and closes the object.
    const std::string head =
        R"({"op":"start","id":"1a27c2a612824412","words":[{"word":"status"}],)";
    // The last number is about 1e17 and would still fit a 64-bit integer, whose largest value is
    // about 9.2e18, so its refusal is not a matter of 64-bit overflow.
    for (const char* tail : {R"("time_limit_ms":-1})", R"("time_limit_ms":0})",
                             R"("time_limit_ms":"1s"})", R"("time_limit_ms":1.5})",
                             R"("kill_grace_ms":-5})", R"("kill_grace_ms":99999999999999999})"}) {
        SCOPED_TRACE(tail);
        const auto refused = DecodeRunRequest(head + tail);
        ASSERT_FALSE(refused);
        EXPECT_FALSE(refused.error().text.empty());
    }
}

// A cancel names a run id and nothing else; a start is no cancel.
TEST(RunRequest, CancelNamesARunIdOnly) {
    const auto cancel =
        installer::DecodeCancelRequest(installer::EncodeCancelRequest("1a27c2a612824412"));
    ASSERT_TRUE(cancel) << cancel.why();
    EXPECT_EQ(*cancel, "1a27c2a612824412");
    const auto badId = installer::DecodeCancelRequest(R"({"op":"cancel","id":"../x"})");
    ASSERT_FALSE(badId);
    EXPECT_FALSE(badId.error().text.empty());
    const auto start =
        installer::DecodeCancelRequest(EncodeRunRequest({"1a27c2a612824412", {Fixed("status")}}));
    ASSERT_TRUE(start) << start.why();
    EXPECT_FALSE(*start);
    // Asked, not asked, and not asked with a reason must stay distinct after the trip.
    for (const installer::CancelAnswer& sent :
         {installer::CancelAnswer{true, {}}, installer::CancelAnswer{false, {}},
          installer::CancelAnswer{false, "no keeper"}}) {
        const auto got = installer::DecodeCancelAnswer(installer::EncodeCancelAnswer(sent));
        EXPECT_EQ(got.asked, sent.asked);
        EXPECT_EQ(got.error, sent.error);
    }
    // An empty answer gets an error text of its own, so it can be told from a plain "not asked".
    EXPECT_EQ(installer::DecodeCancelAnswer("").error, "the runner gave no answer");
}

TEST(RunRequest, TheAnswerSaysThePidOrWhy) {
    EXPECT_EQ(installer::DecodeRunStarted(installer::EncodeRunStarted({.keeper = 42})).keeper, 42);
    // Only the error is set, and the keeper must then read as -1. Unreadable text gives the same
    // -1, so a caller can test that one field.
    const auto failed =
        installer::DecodeRunStarted(installer::EncodeRunStarted({.error = "no bash"}));
    EXPECT_EQ(failed.keeper, -1);
    EXPECT_EQ(failed.error, "no bash");
    EXPECT_EQ(installer::DecodeRunStarted("garbage").keeper, -1);
}

}  // namespace
