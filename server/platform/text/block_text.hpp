#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

// Append-only text kept in blocks that never move once written: a big text costs little more
// than its size (no copy on growth), memory goes back to the system when the text goes, and a
// reader can hold views of what is written while more is appended beside it.
class BlockText {
  public:
    BlockText() = default;
    BlockText(BlockText&&) noexcept = default;
    BlockText& operator=(BlockText&&) noexcept = default;
    BlockText(const BlockText&) = delete;
    BlockText& operator=(const BlockText&) = delete;

    // Appends s within one block, so that s is one piece.
    void Append(std::string_view s) { Append({s}); }
    // Appends the parts one after another within one block.
    void Append(std::initializer_list<std::string_view> parts) {
        Append(std::span<const std::string_view>(parts.begin(), parts.size()));
    }
    void Append(std::span<const std::string_view> parts);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The text written so far, block by block.
    std::vector<std::string_view> Pieces() const;
    std::size_t PieceCount() const { return blocks_.size(); }
    std::string_view Piece(std::size_t i) const;

    // Keeps every block written so far alive, for views taken now to outlive this text.
    std::shared_ptr<const void> Share() const;

    struct Block;

  private:
    std::vector<std::shared_ptr<Block>> blocks_;
    std::size_t size_ = 0;
};

}  // namespace platform
