/*
 * Turns chunks of output into whole lines, wherever the chunks happen to break. Write first ends a
 * line left over from earlier chunks, then takes the complete lines of the rest and keeps what
 * follows the last line feed as pending. Completed lines gather until TakeComplete or Finish hands
 * them over.
 */
#include "platform/text/line_splitter.hpp"

#include <algorithm>
#include <utility>

namespace platform {
namespace {

bool hasText(std::string_view last_piece) {
    return last_piece.find_first_not_of('\r') != std::string_view::npos;
}

}  // namespace

namespace {

// The size of the parts a long unfinished line is kept in: big enough to be mapped on its own,
// so that each goes back to the system once the line is complete.
constexpr std::size_t kPendingPartBytes = std::size_t{1} << 20;

}  // namespace

void LineSplitter::appendPending(std::string_view text) {
    // Each full part is exactly kPendingPartBytes long, and pending_ is left at or below that
    // size.
    while (pending_.size() + text.size() > kPendingPartBytes) {
        const std::size_t room = kPendingPartBytes - pending_.size();
        pending_.append(text.substr(0, room));
        text.remove_prefix(room);
        pendingParts_.push_back(std::move(pending_));
        // A moved-from string has no defined content, so a new one is set up, with room for a
        // whole part.
        pending_ = std::string();
        pending_.reserve(kPendingPartBytes);
    }
    pending_.append(text);
}

void LineSplitter::endPending(std::string_view tail) {
    // The usual short line fits in pending_, whose buffer is kept for the next one.
    if (pendingParts_.empty()) {
        pending_.append(tail);
        std::erase(pending_, '\r');
        lines_.push_back(pending_);
        pending_.clear();
        return;
    }
    // These are views into the parts, pending_ and scratch_, so CRs are erased before each view is
    // made and nothing may change until push_back is done.
    std::vector<std::string_view> parts;
    parts.reserve(pendingParts_.size() + 2);
    for (auto& part : pendingParts_) {
        std::erase(part, '\r');
        parts.emplace_back(part);
    }
    std::erase(pending_, '\r');
    parts.emplace_back(pending_);
    scratch_.assign(tail);
    std::erase(scratch_, '\r');
    parts.emplace_back(scratch_);
    lines_.push_back(parts);
    // Swapping with an empty vector gives the memory back, which clear would not.
    std::vector<std::string>().swap(pendingParts_);
    std::string().swap(pending_);
}

void LineSplitter::takeLinesOf(std::string_view text) {
    for (;;) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            appendPending(text);
            return;
        }
        std::string_view line = text.substr(0, end);
        // Only a line with a CR needs a copy; the others are added straight from the chunk.
        if (line.find('\r') != std::string_view::npos) {
            scratch_.assign(line);
            std::erase(scratch_, '\r');
            line = scratch_;
        }
        lines_.push_back(line);
        text.remove_prefix(end + 1);
    }
}

void LineSplitter::Write(std::string_view chunk) {
    // The pending piece comes before this chunk, so it must be ended or extended first to keep the
    // lines in order.
    if (!pending_.empty() || !pendingParts_.empty()) {
        const auto end = chunk.find('\n');
        if (end == std::string_view::npos) {
            appendPending(chunk);
            return;
        }
        endPending(chunk.substr(0, end));
        chunk.remove_prefix(end + 1);
    }
    takeLinesOf(chunk);
}

Lines LineSplitter::TakeComplete() {
    return std::exchange(lines_, {});
}

Lines LineSplitter::Finish() {
    // A CR-only piece is dropped, whereas "abc\r" still gives the line "abc".
    const bool text =
        hasText(pending_) || std::any_of(pendingParts_.begin(), pendingParts_.end(),
                                         [](const std::string& part) { return hasText(part); });
    if (text) {
        endPending({});
    } else {
        std::vector<std::string>().swap(pendingParts_);
        std::string().swap(pending_);
    }
    return TakeComplete();
}

}  // namespace platform
