/*
 * Feeds installer::CommandLine lists of Fixed and Value words and compares the shell line it
 * builds, including how empty values, quotes and NUL bytes come out.
 */
#include "installer/command_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CommandLine, FixedWordsAsTheyAreAndValuesAsOneQuotedWord) {
    using installer::Fixed;
    using installer::Value;
    struct Case {
        const char* name;
        installer::ActionWords words;
        std::string want;
    };
    // An embedded NUL needs its length spelled out, since a plain literal ends at the first NUL:
    // "a\0b" is 3 bytes, and the wanted line is 26, the 21 of "./service.sh install " plus 5 for
    // the quoted value.
    const Case cases[] = {
        {"fixed only", {Fixed("status")}, "./service.sh status"},
        {"value quoted", {Fixed("install"), Value("10.0.0.5")}, "./service.sh install '10.0.0.5'"},
        {"empty value gives no word",
         {Fixed("log"), Value(""), Value("50")},
         "./service.sh log '50'"},
        {"quote inside a value",
         {Fixed("install"), Value("a'b")},
         R"(./service.sh install 'a'\''b')"},
        {"NUL kept, so that the command cannot start",
         {Fixed("install"), Value(std::string("a\0b", 3))},
         std::string("./service.sh install 'a\0b'", 26)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(installer::CommandLine(c.words), c.want);
    }
}

}  // namespace
