/*
 * Checks how log entries become single lines of text and how those lines reach standard output.
 * The formatting tests pass FormatLogLine a fixed time and compare whole lines, so padding,
 * escapes and separators are held to the byte. Cutting is tested on CutLogMessage directly, then
 * through FormatLogLine. The last test points standard output at a temporary file while threads
 * call PrintLog, then restores it and reads the file back.
 */
#include "installer/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/utf8.hpp"

namespace {

constexpr const char* kTime = "2026-12-15 04:05:06";

TEST(LogLine, FormatsFieldsPaddedInCodePoints) {
    struct Case {
        const char* name;
        installer::LogBody body;
        std::string want;
    };
    // The level is right-aligned to 7 code points and the service name to 25, and longer values
    // overflow. ÄÖ gets 5 spaces of padding, where counting its 4 bytes would give 3. The message
    // containing a NUL is built with its length, 13 bytes, since a plain literal would stop at the
    // NUL.
    const Case cases[] = {
        {"start-up entry",
         {.ServiceName = "main", .Message = "Server Listen 0.0.0.0:38881", .Level = "INFO"},
         "Installer | 2026-12-15 04:05:06 |    INFO |                      main | Server Listen "
         "0.0.0.0:38881 \n"},
        {"line feeds removed, carriage returns shown as an escape",
         {.ServiceName = "ExecOutput", .Message = "a\nb\r\nc\n", .Level = "INFO"},
         "Installer | 2026-12-15 04:05:06 |    INFO |                ExecOutput | ab\\rc \n"},
        {"terminal controls and DEL are escaped, tabs and UTF-8 kept",
         {.ServiceName = "ExecOutput",
          .Message = std::string("\x1b[2Jx\ty\x7f\x01\0z\u00e4", 13),
          .Level = "INFO"},
         "Installer | 2026-12-15 04:05:06 |    INFO |                ExecOutput | "
         "\\x1b[2Jx\ty\\x7f\\x01\\x00z\u00e4 \n"},
        {"empty message keeps the separators",
         {.ServiceName = "ExecOutput", .Message = "", .Level = "ERROR"},
         "Installer | 2026-12-15 04:05:06 |   ERROR |                ExecOutput |  \n"},
        {"longer values are printed whole",
         {.ServiceName = "AVeryLongServiceNameThatIsLong", .Message = "m", .Level = "CRITICAL"},
         "Installer | 2026-12-15 04:05:06 | CRITICAL | AVeryLongServiceNameThatIsLong | m \n"},
        {"padding counts code points, not bytes",
         {.ServiceName = "Überprüfung", .Message = "ä", .Level = "ÄÖ"},
         "Installer | 2026-12-15 04:05:06 |      ÄÖ |               Überprüfung | ä \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(installer::FormatLogLine(c.body, kTime), c.want);
    }
}

// Values a client can put into a message (an address, a service name) must reach the log as
// visible text, never as something a terminal obeys or that reads other than it is.
TEST(LogLine, HostileValuesAreWrittenAsVisibleEscapes) {
    struct Case {
        const char* name;
        std::string message;
        std::string want;
    };
    const Case cases[] = {
        {"C1 control (CSI)", "a\u009b2Jb", "a\\u009b2Jb"},
        {"first and last C1 controls", "\u0080\u009f", "\\u0080\\u009f"},
        {"right-to-left override", "evil\u202etxt.exe", "evil\\u202etxt.exe"},
        {"left-to-right embedding", "\u202ax", "\\u202ax"},
        {"isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
        {"invalid bytes", "a\xff\xc3(\xe2\x80", "a\\xff\\xc3(\\xe2\\x80"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"ESC and CR", "\x1b[31m\r", "\\x1b[31m\\r"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"line feeds removed", "a\nb", "ab"},
        {"ordinary text kept", "caf\u00e9 \u2014 \u65e5\u672c \u00a0ok",
         "caf\u00e9 \u2014 \u65e5\u672c \u00a0ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(installer::FormatLogLine(
                      {.ServiceName = "S", .Message = c.message, .Level = "INFO"}, kTime),
                  "Installer | 2026-12-15 04:05:06 |    INFO |                         S | " +
                      c.want + " \n");
    }
}

TEST(LogLine, AnEnormousMessageIsCutWithAMarker) {
    const std::size_t max = installer::kMaxLogMessageBytes;
    EXPECT_EQ(installer::CutLogMessage(std::string(max, 'x')), std::string(max, 'x'));

    const std::string cut = installer::CutLogMessage(std::string(100 << 20, 'x'));
    EXPECT_LE(cut.size(), max);
    const auto marker = cut.find("... [");
    ASSERT_NE(marker, std::string::npos);
    // As the input is x alone, the marker's position is the number of bytes kept. If 1000 of the
    // 104857600 bytes were kept, the marker would have to report 104856600 cut.
    EXPECT_EQ(cut.substr(marker), "... [" + std::to_string((100 << 20) - marker) + " bytes cut]");
    EXPECT_EQ(cut.find_first_not_of('x'), marker);
    // A cut message is within the limit, so cutting it again changes nothing.
    EXPECT_EQ(installer::CutLogMessage(cut), cut);

    // A code point that the cut would split is left out whole.
    std::string wide;
    while (wide.size() < max + 10) wide += "\u00e4\u20ac\U0001F600";
    const std::string wideCut = installer::CutLogMessage(wide);
    const std::string head = wideCut.substr(0, wideCut.find("... ["));
    EXPECT_EQ(head, wide.substr(0, head.size()));
    // A sequence broken by the cut would decode to kInvalidRune, so walking head to its end shows
    // that it stops on a code point boundary.
    for (std::string_view rest = head; !rest.empty();) {
        const auto r = platform::DecodeRune(rest);
        ASSERT_NE(r.value, platform::kInvalidRune) << "split at byte " << head.size() - rest.size();
        rest.remove_prefix(r.size);
    }

    const std::string line = installer::FormatLogLine(
        {.ServiceName = "ExecOutput", .Message = std::string(1 << 20, 'y'), .Level = "INFO"},
        kTime);
    // The fields and separators around the message come to 74 bytes here, so 200 leaves slack
    // while still showing that FormatLogLine cuts by itself.
    EXPECT_LT(line.size(), max + 200);
    EXPECT_NE(line.find("bytes cut] \n"), std::string::npos);
}

TEST(LogLine, LocalTimeHasTheFixedShape) {
    const std::string t = installer::LocalTimeText(std::chrono::system_clock::now());
    EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << t;
}

// Lines written from many threads at once must never mix within a line.
TEST(LogConcurrency, LinesFromManyThreadsStayWhole) {
    char path[] = "/tmp/log-test-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    // Text still buffered for the real standard output could otherwise be flushed into the test's
    // file after the switch. saved keeps the original descriptor for the way back.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file, STDOUT_FILENO);

    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const std::string payload(6000, 'x');  // longer than one atomic pipe write
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // The thread's number goes into both the name and the end of the message, so a
                // line pieced together from two threads shows as a mismatch. The pattern below
                // reads one digit, which limits kThreads to 10.
                installer::PrintLog({.ServiceName = "T" + std::to_string(t),
                                     .Message = payload + std::to_string(t),
                                     .Level = installer::LevelText(installer::Level::Info)});
            }
        });
    }
    // The writers must finish before standard output is restored, or later lines would miss the
    // file.
    for (auto& th : threads) th.join();

    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // Opening by path starts reading at offset 0, whereas file shares its offset with the
    // descriptor the lines were written through.
    FILE* in = std::fopen(path, "r");
    ASSERT_NE(in, nullptr);
    std::string line;
    int count = 0;
    const std::regex shape(R"(Installer \| [0-9: -]{19} \|    INFO \| +T(\d) \| x{6000}(\d) )");
    for (int c; (c = std::fgetc(in)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
        EXPECT_EQ(m[1], m[2]);
        ++count;
        line.clear();
    }
    std::fclose(in);
    ::close(file);
    ::unlink(path);
    // Leftover text would be a last line without its line feed. The count catches lines lost
    // whole: 8 threads times 200 lines make 1600.
    EXPECT_TRUE(line.empty());
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
