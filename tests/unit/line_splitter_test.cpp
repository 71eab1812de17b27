#include "platform/text/line_splitter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Output arrives in arbitrary pieces; split anywhere, even a byte at a time, the lines are the
// same, and only complete lines are handed out before the end.
TEST(LineSplitter, LinesAreTheSameAtEverySplitPoint) {
    const std::string output = "one\r\ntwo\n\nth\rree\nunfinished\r";
    const Lines expected{"one", "two", "", "three", "unfinished"};
    for (std::size_t split = 0; split <= output.size(); ++split) {
        SCOPED_TRACE(split);
        platform::LineSplitter splitter;
        splitter.Write(output.substr(0, split));
        Lines lines = splitter.TakeComplete().ToVector();
        const auto complete = static_cast<std::size_t>(
            std::count(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(split), '\n'));
        EXPECT_EQ(lines.size(), complete);
        splitter.Write(output.substr(split));
        const Lines more = splitter.Finish().ToVector();
        lines.insert(lines.end(), more.begin(), more.end());
        EXPECT_EQ(lines, expected);
    }
    platform::LineSplitter bytewise;
    for (char c : output) bytewise.Write(std::string_view(&c, 1));
    EXPECT_EQ(bytewise.Finish(), expected);
}

// A line far longer than the pieces it is kept in while unfinished comes out whole, with its
// CRs removed wherever they fell.
TEST(LineSplitter, AnEnormousLineComesOutWhole) {
    std::string line;
    while (line.size() < (3 << 20) + 12345) line += "abc\rdefghij";
    std::string expected = line;
    std::erase(expected, '\r');
    for (const bool ended : {true, false}) {
        SCOPED_TRACE(ended ? "ended by a line feed" : "unfinished at the end");
        const std::string output = "first\n" + line + (ended ? "\nnext\n" : "");
        platform::LineSplitter splitter;
        for (std::size_t at = 0; at < output.size(); at += 65536) {
            splitter.Write(std::string_view(output).substr(at, 65536));
        }
        const Lines want = ended ? Lines{"first", expected, "next"} : Lines{"first", expected};
        EXPECT_EQ(splitter.Finish(), want);
    }
}

}  // namespace
