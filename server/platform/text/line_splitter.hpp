#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/lines.hpp"

namespace platform {

// Splits output into lines as it arrives: the text up to each line feed, with every "\n" and
// "\r" removed, so that only an unfinished last piece is ever held apart from the lines.
class LineSplitter {
  public:
    void Write(std::string_view chunk);
    // The lines completed so far; an unfinished piece stays pending.
    Lines TakeComplete();
    // The output has ended: an unfinished last piece is a line too, unless nothing but CRs is
    // left of it. Returns every line not yet taken.
    Lines Finish();

  private:
    void takeLinesOf(std::string_view text);
    void appendPending(std::string_view text);
    // Ends the unfinished line with tail, which holds no line feed.
    void endPending(std::string_view tail);

    Lines lines_;
    // An unfinished line: its last part, and before it the full parts of a long one, kept apart
    // so that an enormous line never grows by copying itself.
    std::string pending_;
    std::vector<std::string> pendingParts_;
    std::string scratch_;
};

}  // namespace platform
