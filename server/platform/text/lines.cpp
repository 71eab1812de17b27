/*
 * Stores lines as length-prefixed records in a BlockText and reads them back through a forward
 * iterator. Each push_back appends one record, and the iterator decodes the record at its offset,
 * then moves to the next record or the next piece. Both sides rely on a record lying whole within
 * one piece.
 */
#include "platform/text/lines.hpp"

#include <algorithm>
#include <cstdint>

namespace platform {
namespace {

// A line's record: its length as a base-128 number, low digits first, then its bytes.
std::size_t putLength(std::size_t n, char (&out)[10]) {
    std::size_t i = 0;
    // The high bit says that more digits follow: 300 is written as 0xAC 0x02. Ten bytes are enough
    // for any 64-bit length.
    while (n >= 0x80) {
        out[i++] = static_cast<char>((n & 0x7f) | 0x80);
        n >>= 7;
    }
    out[i++] = static_cast<char>(n);
    return i;
}

}  // namespace

Lines::const_iterator::const_iterator(const BlockText* text, std::size_t piece)
    : text_(text), piece_(piece) {
    load();
}

void Lines::const_iterator::load() {
    // This is the end position, which has no record to decode.
    if (piece_ >= text_->PieceCount()) {
        current_ = {};
        return;
    }
    const std::string_view block = text_->Piece(piece_);
    std::size_t at = offset_;
    std::size_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto digit = static_cast<unsigned char>(block[at++]);
        // Undoes putLength: 0xAC 0x02 gives 44 + (2 << 7) = 300.
        n |= static_cast<std::size_t>(digit & 0x7f) << shift;
        if (digit < 0x80) break;
    }
    current_ = block.substr(at, n);
    next_ = at + n;
}

Lines::const_iterator& Lines::const_iterator::operator++() {
    offset_ = next_;
    if (offset_ >= text_->Piece(piece_).size()) {
        ++piece_;
        // end() has offset 0 in the piece past the last, so the offset must go back to 0 for the
        // two to compare equal.
        offset_ = 0;
    }
    load();
    return *this;
}

Lines::Lines(std::initializer_list<std::string_view> lines) {
    for (const auto line : lines) push_back(line);
}

Lines::Lines(const std::vector<std::string>& lines) {
    for (const auto& line : lines) push_back(line);
}

void Lines::push_back(std::string_view line) {
    char length[10];
    const std::size_t n = putLength(line.size(), length);
    // Length and text go in with one call, because load looks for both in the same piece.
    text_.Append({std::string_view(length, n), line});
    ++count_;
    bytes_ += line.size();
}

void Lines::push_back(std::span<const std::string_view> parts) {
    std::size_t size = 0;
    for (const auto part : parts) size += part.size();
    char length[10];
    std::vector<std::string_view> record;
    record.reserve(parts.size() + 1);
    // The record refers to the local length array, which must live until Append returns.
    record.emplace_back(length, putLength(size, length));
    record.insert(record.end(), parts.begin(), parts.end());
    text_.Append(record);
    ++count_;
    bytes_ += size;
}

std::vector<std::string> Lines::ToVector() const {
    std::vector<std::string> out;
    out.reserve(count_);
    for (const auto line : *this) out.emplace_back(line);
    return out;
}

bool operator==(const Lines& a, const Lines& b) {
    // Equal counts are checked first, since this form of std::equal trusts b to be at least as
    // long as a.
    return a.count_ == b.count_ && a.bytes_ == b.bytes_ &&
           std::equal(a.begin(), a.end(), b.begin());
}

bool operator==(const Lines& a, const std::vector<std::string>& b) {
    return a.count_ == b.size() && std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace platform
