#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/text/block_text.hpp"

namespace platform {

// Appends s as a quoted JSON string, with "<", ">", "&", U+2028 and U+2029 escaped and each
// byte that is not valid UTF-8 written as \ufffd, so that the text is safe inside HTML.
void AppendJsonString(std::string& out, std::string_view s);

// Appends items as a JSON array of such strings; no items give "[]".
void AppendJsonStringArray(std::string& out, std::span<const std::string> items);

// Lines kept as the items of a JSON array of such strings, comma-separated, in blocks that never
// move: a reply sends them as they are, and shares them while more lines arrive.
class JsonItems {
  public:
    void push_back(std::string_view line);
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const BlockText& Text() const { return text_; }

  private:
    BlockText text_;
    std::size_t count_ = 0;
    std::string scratch_;
};

}  // namespace platform
