/*
 * Stores appended text in a list of shared blocks, filling the last one and adding another when a
 * whole Append does not fit. Piece and Pieces return views into the blocks, which are not
 * reallocated, so a view holds while the text or a Share handle keeps its block.
 */
#include "platform/text/block_text.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace platform {
namespace {

// Small texts (most replies) stay small; big ones grow in blocks of up to kMaxBlockBytes.
constexpr std::size_t kFirstBlockBytes = 4 << 10;
constexpr std::size_t kMaxBlockBytes = 1 << 20;
// Blocks this big are mapped directly, so that freeing one always returns it to the system
// instead of leaving a hole in the heap.
constexpr std::size_t kMapBytes = 128 << 10;

}  // namespace

struct BlockText::Block {
    explicit Block(std::size_t cap) : capacity(cap) {
        if (capacity >= kMapBytes) {
            void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            data = static_cast<char*>(p);
        } else {
            data = new char[capacity];
        }
    }
    ~Block() {
        if (capacity >= kMapBytes) {
            ::munmap(data, capacity);
        } else {
            delete[] data;
        }
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    char* data = nullptr;
    // Must not change after construction: the destructor tests it again to choose between munmap
    // and delete[].
    std::size_t capacity;
    std::size_t size = 0;
};

void BlockText::Append(std::span<const std::string_view> parts) {
    std::size_t n = 0;
    for (const auto part : parts) n += part.size();
    // No block is added for nothing, so each block holds at least one byte.
    if (n == 0) return;
    if (blocks_.empty() || blocks_.back()->capacity - blocks_.back()->size < n) {
        // With 96 bytes free in a 4096-byte block, 200 more go to a new block of 8192 and the 96
        // stay unused. Parts larger than the grown size get a block of exactly their size.
        const std::size_t grown = blocks_.empty()
                                      ? kFirstBlockBytes
                                      : std::min(kMaxBlockBytes, blocks_.back()->capacity * 2);
        blocks_.push_back(std::make_shared<Block>(std::max(grown, n)));
    }
    Block& last = *blocks_.back();
    for (const auto part : parts) {
        // An empty view may hold a null pointer, which memcpy must not be given.
        if (part.empty()) continue;
        std::memcpy(last.data + last.size, part.data(), part.size());
        last.size += part.size();
    }
    size_ += n;
}

std::string_view BlockText::Piece(std::size_t i) const {
    return {blocks_[i]->data, blocks_[i]->size};
}

std::vector<std::string_view> BlockText::Pieces() const {
    std::vector<std::string_view> pieces;
    pieces.reserve(blocks_.size());
    for (const auto& b : blocks_) pieces.emplace_back(b->data, b->size);
    return pieces;
}

std::shared_ptr<const void> BlockText::Share() const {
    // Copies the pointers, not the text; blocks added later are not covered.
    return std::make_shared<const std::vector<std::shared_ptr<Block>>>(blocks_);
}

}  // namespace platform
