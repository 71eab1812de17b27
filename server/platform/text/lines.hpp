#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/block_text.hpp"

namespace platform {

// A list of lines of text, each stored once with its length in blocks that never move, so that
// the output of a big run costs little more than its size and nothing is copied as it grows.
// A line may hold any byte.
class Lines {
  public:
    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string_view*;
        using reference = std::string_view;

        const_iterator() = default;
        std::string_view operator*() const { return current_; }
        pointer operator->() const { return &current_; }
        const_iterator& operator++();
        const_iterator operator++(int) {
            const_iterator was = *this;
            ++*this;
            return was;
        }
        bool operator==(const const_iterator& o) const {
            return piece_ == o.piece_ && offset_ == o.offset_;
        }

      private:
        friend class Lines;
        const_iterator(const BlockText* text, std::size_t piece);
        void load();

        const BlockText* text_ = nullptr;
        std::size_t piece_ = 0;
        std::size_t offset_ = 0;  // of the current line's record
        std::size_t next_ = 0;    // of the record after it
        std::string_view current_;
    };
    using iterator = const_iterator;
    using value_type = std::string_view;

    Lines() = default;
    Lines(std::initializer_list<std::string_view> lines);
    explicit Lines(const std::vector<std::string>& lines);
    Lines(Lines&&) noexcept = default;
    Lines& operator=(Lines&&) noexcept = default;

    void push_back(std::string_view line);
    // Appends one line made of the parts, in order.
    void push_back(std::span<const std::string_view> parts);
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Bytes of all lines, not counting their lengths.
    std::size_t bytes() const { return bytes_; }

    const_iterator begin() const { return {&text_, 0}; }
    const_iterator end() const { return {&text_, text_.PieceCount()}; }

    std::vector<std::string> ToVector() const;

    friend bool operator==(const Lines& a, const Lines& b);
    friend bool operator==(const Lines& a, const std::vector<std::string>& b);

  private:
    BlockText text_;
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace platform
