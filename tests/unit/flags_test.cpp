/*
 * Checks command-line option parsing through two calls, one taking a single string option and one
 * taking a list of options with a switch among them. Rows of arguments and expected outcomes feed
 * parameterized tests, with the program name passed apart from the arguments. The parser hands
 * back its exit decision, status and stderr text as data, so help and error rows can be compared
 * without ending the test process. Fault rows expect one message line followed by the usage text,
 * so a changed option name, default or description must also be changed in the usage constants.
 */
#include "platform/sys/flags.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

// The default given here is what rows expect when no -port is read, and it also appears in the
// usage text.
const platform::StringFlag kPort{"port", "38881", "listen port"};

// Its first line must carry the same program path that PortFlag passes to the parser. Each
// description line starts with four spaces and a tab, and the comparison is exact.
const std::string kUsage =
    "Usage of /opt/inst/installer-server:\n"
    "  -port string\n"
    "    \tlisten port (default \"38881\")\n";

struct FlagCase {
    std::vector<std::string> args;
    bool exit;
    // Help expects 0 and a parse fault expects 2; rows that do not exit expect 0 as well, so exit
    // has to be checked separately.
    int status;
    std::string stderr_text;
    // Compared only when exit is false, so the empty text in exit rows is a filler and says
    // nothing about the parsed value.
    std::string port;
};

// Keeps test names readable: the arguments rather than the bytes of the case.
void PrintTo(const FlagCase& c, std::ostream* os) {
    *os << "args:";
    for (const auto& a : c.args) *os << ' ' << a;
}

class PortFlag : public testing::TestWithParam<FlagCase> {};

TEST_P(PortFlag, ParsesLikeTheUsualOptionConventions) {
    const FlagCase& c = GetParam();
    const auto got = platform::ParseStringFlag("/opt/inst/installer-server", kPort, c.args);
    EXPECT_EQ(got.exit, c.exit);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.stderr_text, c.stderr_text);
    // After an exit the value is left unchecked: for {"-port", "1", "-x"} the test makes no claim
    // about whether the 1 is kept.
    if (!c.exit) {
        EXPECT_EQ(got.value, c.port);
    }
}

// Messages name an option with one dash and without its "=" part, so "--bogus=1" is reported as
// -bogus, while bad syntax such as "---x" is echoed whole. Help matches -h and -help with one or
// two dashes and ignores an attached value, so "-help=false" still prints usage with status 0.
// Names are case-sensitive, which makes -H an undefined option.
INSTANTIATE_TEST_SUITE_P(
    Values, PortFlag,
    testing::Values(
        FlagCase{{}, false, 0, "", "38881"}, FlagCase{{"-port", "9000"}, false, 0, "", "9000"},
        FlagCase{{"-port=9000"}, false, 0, "", "9000"},
        FlagCase{{"--port", "9000"}, false, 0, "", "9000"},
        FlagCase{{"--port=9000"}, false, 0, "", "9000"},
        // The value is never checked; an empty or odd text goes into the listen address.
        FlagCase{{"-port="}, false, 0, "", ""}, FlagCase{{"-port", ""}, false, 0, "", ""},
        FlagCase{{"-port=a=b"}, false, 0, "", "a=b"},
        FlagCase{{"-port", "x y"}, false, 0, "", "x y"},
        // The argument after -port is its value even when it looks like an option.
        FlagCase{{"-port", "-h"}, false, 0, "", "-h"},
        FlagCase{{"-port", "--"}, false, 0, "", "--"},
        FlagCase{{"-port", "-bogus"}, false, 0, "", "-bogus"},
        // The last occurrence wins.
        FlagCase{{"-port", "1", "--port=2"}, false, 0, "", "2"},
        // The first non-option argument, "-" alone included, ends the options.
        FlagCase{{"9000"}, false, 0, "", "38881"},
        FlagCase{{"-port", "1", "rest", "-port", "2"}, false, 0, "", "1"},
        FlagCase{{"-", "-port", "2"}, false, 0, "", "38881"},
        FlagCase{{"", "-port", "2"}, false, 0, "", "38881"},
        FlagCase{{"--", "-port", "2"}, false, 0, "", "38881"},
        FlagCase{{"-port", "1", "--", "-bogus"}, false, 0, "", "1"},
        FlagCase{{"-port", "1", "-", "-bogus"}, false, 0, "", "1"},

        FlagCase{{"-port"}, true, 2, "flag needs an argument: -port\n" + kUsage, ""},
        FlagCase{{"--port"}, true, 2, "flag needs an argument: -port\n" + kUsage, ""},
        FlagCase{{"-port", "1", "-port"}, true, 2, "flag needs an argument: -port\n" + kUsage, ""},
        FlagCase{{"-bogus"}, true, 2, "flag provided but not defined: -bogus\n" + kUsage, ""},
        FlagCase{{"--bogus=1"}, true, 2, "flag provided but not defined: -bogus\n" + kUsage, ""},
        FlagCase{{"-Port", "1"}, true, 2, "flag provided but not defined: -Port\n" + kUsage, ""},
        FlagCase{{"-p"}, true, 2, "flag provided but not defined: -p\n" + kUsage, ""},
        FlagCase{{"-port", "1", "-x"}, true, 2, "flag provided but not defined: -x\n" + kUsage, ""},
        // The first fault ends the parse; later arguments are never looked at.
        FlagCase{{"-x", "-port"}, true, 2, "flag provided but not defined: -x\n" + kUsage, ""},
        FlagCase{{"---x"}, true, 2, "bad flag syntax: ---x\n" + kUsage, ""},
        FlagCase{{"-=x"}, true, 2, "bad flag syntax: -=x\n" + kUsage, ""},
        FlagCase{{"--=x"}, true, 2, "bad flag syntax: --=x\n" + kUsage, ""},
        FlagCase{{"---"}, true, 2, "bad flag syntax: ---\n" + kUsage, ""},
        FlagCase{{"-="}, true, 2, "bad flag syntax: -=\n" + kUsage, ""},

        FlagCase{{"-h"}, true, 0, kUsage, ""}, FlagCase{{"-help"}, true, 0, kUsage, ""},
        FlagCase{{"--help"}, true, 0, kUsage, ""}, FlagCase{{"--h"}, true, 0, kUsage, ""},
        FlagCase{{"-h=x"}, true, 0, kUsage, ""}, FlagCase{{"-help=false"}, true, 0, kUsage, ""},
        FlagCase{{"-port", "1", "-h", "-bogus"}, true, 0, kUsage, ""},
        FlagCase{{"-H"}, true, 2, "flag provided but not defined: -H\n" + kUsage, ""}));

// The usage heading repeats the program text exactly as passed, here a relative path, without
// resolving or shortening it.
TEST(PortFlagUsage, NamesTheProgramAsInvoked) {
    const auto got = platform::ParseStringFlag("./installer-server", kPort, {"-help"});
    EXPECT_EQ(
        got.stderr_text,
        "Usage of ./installer-server:\n  -port string\n    \tlisten port (default \"38881\")\n");
}

}  // namespace

namespace {

// A program with several options, a switch among them, as the daemon has.
const std::vector<platform::Flag> kDaemonFlags = {
    {"port", "38881", "listen port"},
    {"listen", "", "listen address"},
    {"version", "false", "print the version and exit", true},
    {"a", "", "one letter"},
};

// Options appear sorted by name (a, listen, port, version), not in their declared order. Only port
// shows a default, since empty defaults and a switch's false are left out, and the switch line has
// no "string" after its name.
const std::string kDaemonUsage =
    "Usage of prog:\n"
    "  -a string\n"
    "    \tone letter\n"
    "  -listen string\n"
    "    \tlisten address\n"
    "  -port string\n"
    "    \tlisten port (default \"38881\")\n"
    "  -version\n"
    "    \tprint the version and exit\n";

struct ManyCase {
    std::vector<std::string> args;
    // Any value of 0 or more means the parser is expected to ask for an exit with that status.
    int status;  // -1: no exit
    std::string stderr_text;
    std::map<std::string, std::string> values;  // those that differ from the defaults
    // Names that occurred among the parsed options, even if the value equals the default;
    // "-version=false" changes no value but still puts version here.
    std::set<std::string> given;
};

// Googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// ManyCase.
void PrintTo(const ManyCase& c, std::ostream* os) {
    *os << "args:";
    for (const auto& a : c.args) *os << ' ' << a;
}

class SeveralFlags : public testing::TestWithParam<ManyCase> {};

TEST_P(SeveralFlags, ParseTogetherWithSwitchesAndSortedUsage) {
    const ManyCase& c = GetParam();
    const auto got = platform::ParseFlags("prog", kDaemonFlags, c.args);
    EXPECT_EQ(got.exit, c.status >= 0);
    if (c.status >= 0) {
        EXPECT_EQ(got.status, c.status);
    }
    EXPECT_EQ(got.stderr_text, c.stderr_text);
    // Values and given names are compared only for a completed parse, which is why exit rows leave
    // both empty even when an option such as "-port 1" came before the fault.
    if (c.status >= 0) return;
    // The result must hold an entry for every declared option, given or not, so the expectation
    // starts from all defaults. These repeat kDaemonFlags and must change with it.
    std::map<std::string, std::string> want = {
        {"port", "38881"}, {"listen", ""}, {"version", "false"}, {"a", ""}};
    // A row's entries replace defaults: {"port", "80"} turns the expected 38881 into 80 and leaves
    // the other three alone.
    for (const auto& [name, value] : c.values) want[name] = value;
    EXPECT_EQ(got.values, want);
    EXPECT_EQ(got.given, c.given);
}

// In "-version=T -version=0" the first sets true and the second sets false again, so no value
// differs from the defaults yet version counts as given. After "--version rest" the word rest ends
// the options, so the later "-port 9" has no effect and port keeps its default.
INSTANTIATE_TEST_SUITE_P(
    Values, SeveralFlags,
    testing::Values(
        ManyCase{{}, -1, "", {}, {}},
        ManyCase{{"-listen", "127.0.0.1", "-port=80"},
                 -1,
                 "",
                 {{"listen", "127.0.0.1"}, {"port", "80"}},
                 {"listen", "port"}},
        // Given empty is not the same as not given.
        ManyCase{{"-listen", ""}, -1, "", {}, {"listen"}},
        // A switch takes no argument: the next one is read as an option again.
        ManyCase{{"-version", "-port", "9"},
                 -1,
                 "",
                 {{"version", "true"}, {"port", "9"}},
                 {"version", "port"}},
        ManyCase{{"--version", "rest", "-port", "9"}, -1, "", {{"version", "true"}}, {"version"}},
        ManyCase{{"-version=false"}, -1, "", {}, {"version"}},
        ManyCase{{"-version=T", "-version=0"}, -1, "", {}, {"version"}},
        ManyCase{{"-version=1"}, -1, "", {{"version", "true"}}, {"version"}},
        // A string option still takes whatever follows, the switch's name included.
        ManyCase{{"-listen", "-version"}, -1, "", {{"listen", "-version"}}, {"listen"}},
        ManyCase{{"-version=yes"},
                 2,
                 "invalid boolean value \"yes\" for -version: parse error\n" + kDaemonUsage,
                 {},
                 {}},
        ManyCase{{"-version="},
                 2,
                 "invalid boolean value \"\" for -version: parse error\n" + kDaemonUsage,
                 {},
                 {}},
        ManyCase{{"-listen"}, 2, "flag needs an argument: -listen\n" + kDaemonUsage, {}, {}},
        ManyCase{{"-port", "1", "-nope"},
                 2,
                 "flag provided but not defined: -nope\n" + kDaemonUsage,
                 {},
                 {}},
        ManyCase{{"-listen", "x", "--help"}, 0, kDaemonUsage, {}, {}}));

}  // namespace
