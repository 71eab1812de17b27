#include "platform/http/outbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

// How much of a file is handed to the kernel per call, and read per piece where it must be
// copied (about one TLS record).
constexpr std::size_t kFileChunkBytes = 1 << 20;
constexpr std::size_t kCopyPieceBytes = 16 << 10;

}  // namespace

long Outbox::sendNow(Sender& out, std::string_view text, bool more) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const Sent s = out.Send(text.data() + sent, text.size() - sent, more);
        if (s.kind == Sent::Kind::kBlocked) break;
        if (s.kind != Sent::Kind::kTaken) {
            failed_ = true;
            return -1;
        }
        sent += s.size;
    }
    return static_cast<long>(sent);
}

long Outbox::sendFirst(Sender& out, std::string_view text, bool more) {
    if (failed_) return -1;
    // Behind kept bytes, nothing may go first.
    return pieces_.empty() ? sendNow(out, text, more) : 0;
}

bool Outbox::Write(Sender& out, std::string_view text, bool more) {
    const long sent = sendFirst(out, text, more);
    if (sent < 0) return false;
    const auto at = static_cast<std::size_t>(sent);
    if (at < text.size())
        pieces_.push_back({std::string(text.substr(at)), 0, {}, -1, 0, 0, false, more});
    return true;
}

bool Outbox::WriteOwned(Sender& out, std::string text, bool more) {
    const long sent = sendFirst(out, text, more);
    if (sent < 0) return false;
    const auto at = static_cast<std::size_t>(sent);
    if (at < text.size()) pieces_.push_back({std::move(text), at, {}, -1, 0, 0, false, more});
    return true;
}

std::shared_ptr<UniqueFd> Outbox::keep(int fd) {
    // The pieces of one reply name one file again and again (the ranges of a multipart reply):
    // one descriptor serves them all.
    if (!pieces_.empty() && pieces_.back().file && pieces_.back().source == fd) {
        return pieces_.back().file;
    }
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return nullptr;
    return std::make_shared<UniqueFd>(std::move(copy));
}

bool Outbox::WriteFile(Sender& out, int fd, std::uint64_t offset, std::uint64_t length, bool more) {
    if (failed_) return false;
    if (length == 0) return true;
    if (pieces_.empty()) {
        Piece now{{}, 0, nullptr, fd, offset, length, false, more};
        // Borrowed while it is sent from here; kept only for what the peer does not take now.
        while (now.length > 0 && !now.copy) {
            const std::size_t chunk =
                static_cast<std::size_t>(std::min<std::uint64_t>(now.length, kFileChunkBytes));
            const Sent s = out.SendFile(fd, now.offset, chunk);
            if (s.kind == Sent::Kind::kAsText) {
                now.copy = true;
                break;
            }
            if (s.kind == Sent::Kind::kBlocked) break;
            // A file that ends before its length would leave the reply short.
            if (s.kind == Sent::Kind::kFailed || s.size == 0) {
                failed_ = true;
                return false;
            }
            now.offset += s.size;
            now.length -= s.size;
        }
        if (now.length == 0) return true;
        offset = now.offset;
        length = now.length;
    }
    auto file = keep(fd);
    if (!file) {
        failed_ = true;
        return false;
    }
    pieces_.push_back({{}, 0, std::move(file), fd, offset, length, false, more});
    if (pieces_.size() == 1) return Flush(out) != Result::kFailed;
    return true;
}

Outbox::Result Outbox::Flush(Sender& out) {
    if (failed_) return Result::kFailed;
    while (!pieces_.empty()) {
        Piece& p = pieces_.front();
        const bool file_follows = p.file && p.length > 0;
        const bool more = pieces_.size() > 1 || p.more || file_follows;
        if (p.at < p.text.size()) {
            const Sent s = out.Send(p.text.data() + p.at, p.text.size() - p.at, more);
            if (s.kind == Sent::Kind::kBlocked) return Result::kBlocked;
            if (s.kind != Sent::Kind::kTaken) {
                failed_ = true;
                return Result::kFailed;
            }
            p.at += s.size;
            continue;
        }
        if (file_follows && !p.copy) {
            const std::size_t chunk =
                static_cast<std::size_t>(std::min<std::uint64_t>(p.length, kFileChunkBytes));
            const Sent s = out.SendFile(p.file->get(), p.offset, chunk);
            if (s.kind == Sent::Kind::kAsText) {
                p.copy = true;
                continue;
            }
            if (s.kind == Sent::Kind::kBlocked) return Result::kBlocked;
            if (s.kind == Sent::Kind::kFailed || s.size == 0) {
                failed_ = true;
                return Result::kFailed;
            }
            p.offset += s.size;
            p.length -= s.size;
            continue;
        }
        if (file_follows) {
            // The next piece of the file, sent as text; kept until the peer has taken it whole.
            p.text.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(p.length, kCopyPieceBytes)));
            const ssize_t n =
                ::pread(p.file->get(), p.text.data(), p.text.size(), static_cast<off_t>(p.offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed_ = true;
                return Result::kFailed;
            }
            p.text.resize(static_cast<std::size_t>(n));
            p.at = 0;
            p.offset += static_cast<std::uint64_t>(n);
            p.length -= static_cast<std::uint64_t>(n);
            continue;
        }
        pieces_.pop_front();
    }
    return Result::kDone;
}

}  // namespace platform
