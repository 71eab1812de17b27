#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/stream.hpp"
#include "platform/sys/fd.hpp"

namespace platform {

// The bytes of replies that the peer has not taken yet. A connection whose client does not read
// keeps them here and waits without a thread; text is kept (moved in where it can be), parts of
// files only as descriptors, so that a slow reader of a large file costs no memory for it.
class Outbox {
  public:
    // What one send did, returned by value as Stream::Got is.
    struct Sent {
        enum class Kind {
            kTaken,    // the peer took size bytes
            kBlocked,  // the peer's window is full: wait until writable
            // From SendFile where files cannot be handed to the kernel: they are then read and
            // sent as text, a piece at a time.
            kAsText,
            kFailed,
        };
        Kind kind;
        std::size_t size;

        static constexpr Sent Taken(std::size_t n) { return {Kind::kTaken, n}; }
        static constexpr Sent Blocked() { return {Kind::kBlocked, 0}; }
        static constexpr Sent AsText() { return {Kind::kAsText, 0}; }
        static constexpr Sent Failed() { return {Kind::kFailed, 0}; }
    };

    // How bytes leave: non-blocking sends, each retried by the sender when a signal cuts it
    // short.
    class Sender {
      public:
        virtual ~Sender() = default;
        // more: more of the same reply follows at once.
        virtual Sent Send(const char* data, std::size_t size, bool more) = 0;
        // Taken with size 0 where the file has no bytes at offset.
        virtual Sent SendFile(int fd, std::uint64_t offset, std::size_t size) = 0;
    };

    // How a flush left it: all gone, blocked until the peer takes more, or failed.
    using Result = Stream::Flushed;

    // Each sends what the peer takes now and keeps the rest; false once the connection failed.
    bool Write(Sender& out, std::string_view text, bool more);
    bool WriteOwned(Sender& out, std::string text, bool more);
    bool WriteFile(Sender& out, int fd, std::uint64_t offset, std::uint64_t length, bool more);

    // Sends what is kept, as far as the peer takes it.
    Result Flush(Sender& out);
    bool Empty() const { return pieces_.empty(); }
    bool Failed() const { return failed_; }

  private:
    struct Piece {
        std::string text;
        std::size_t at = 0;
        // A part of a file, sent after text.
        std::shared_ptr<UniqueFd> file;
        int source = -1;  // the descriptor it was given as, while the writer holds it
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        bool copy = false;  // the file is read and sent as text
        bool more = false;
    };

    // Sends what it can of text now, unless bytes are kept before it; how much was sent, or -1
    // once the connection failed.
    long sendFirst(Sender& out, std::string_view text, bool more);
    // Sends what it can of text directly; how much was sent, or -1 on failure.
    long sendNow(Sender& out, std::string_view text, bool more);
    std::shared_ptr<UniqueFd> keep(int fd);

    // A list, since an empty one holds no memory: most connections never keep anything.
    std::list<Piece> pieces_;
    bool failed_ = false;
};

}  // namespace platform
