#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sys/result.hpp"

namespace platform {

// The byte stream a connection reads its requests from and writes its replies to: a socket in
// the server, memory in tests.
class Stream {
  public:
    virtual ~Stream() = default;

    // What a read found, in two words returned in registers and without text: every keep-alive
    // request ends with a read that finds nothing, so saying so must cost nothing.
    struct Got {
        enum class Kind {
            kBytes,       // size bytes are in data, at least one
            kEnd,         // the peer has ended its side
            kNothingYet,  // no bytes have arrived: wait until readable
            kFailed,
        };
        Kind kind;
        std::size_t size;

        static constexpr Got Bytes(std::size_t n) { return {Kind::kBytes, n}; }
        static constexpr Got End() { return {Kind::kEnd, 0}; }
        static constexpr Got NothingYet() { return {Kind::kNothingYet, 0}; }
        static constexpr Got Failed() { return {Kind::kFailed, 0}; }
    };

    // Reads some bytes into data, without waiting for bytes that have not arrived.
    virtual Got TryRead(char* data, std::size_t size) = 0;
    // Waits until TryRead has something to say; false when waiting is not possible.
    virtual bool WaitReadable() { return true; }
    // Waits until the peer takes more of what FlushOutput keeps; false when it cannot.
    virtual bool WaitWritable() { return true; }
    // Whether the peer has closed or reset the connection, without reading.
    virtual bool PeerGone() { return false; }
    // The readiness set saw the peer send its end: whatever is left to read ends there, so from
    // here a read that empties the socket is no sign that only bytes still to come are left.
    virtual void PeerEnded() {}
    // Whether the stream may hold bytes it has taken from its socket but not handed out, which
    // the socket's readiness then no longer shows.
    virtual bool HoldsReadAhead() const { return false; }
    // Whether the last read found the socket empty, so that only bytes still to come are left
    // to read: the readiness set announces those, and not the ones already there. A stream
    // that is no socket waits in WaitReadable, whatever it holds.
    virtual bool ReadDrained() const { return true; }

    // Writes all of text, or sends what the peer takes now and keeps the rest for FlushOutput;
    // more says that more of the same reply follows at once. False once the stream failed.
    virtual bool Write(std::string_view text, bool more) = 0;
    // Writes first and then second, in as few pieces as the stream allows.
    virtual bool WriteBoth(std::string_view first, std::string_view second) = 0;
    // As Write, for text the stream may keep as it is rather than copy.
    virtual bool WriteOwned(std::string text, bool more) { return Write(text, more); }
    // Writes length bytes of the open file fd from offset; fd may be closed once this returns.
    virtual bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) = 0;

    // Caps what the kernel holds for the peer: for a reply with no end, so that a client that
    // does not read costs a small buffer, not one the kernel grows to megabytes.
    virtual void LimitSendBuffer(int /*bytes*/) {}

    enum class Flushed {
        kDone,     // nothing is kept
        kBlocked,  // the peer takes no more for now: wait until the stream is writable
        kFailed,
    };
    // Sends what earlier writes kept, as far as the peer takes it now.
    virtual Flushed FlushOutput() { return Flushed::kDone; }

    enum class Handshaken {
        kDone,
        kWantRead,   // wait until readable, then call again
        kWantWrite,  // wait until writable, then call again
        kClosed,     // the peer left without a word
    };
    // Goes on with the stream's own opening exchange (TLS), without waiting; a Failure when it
    // failed, in words for the log.
    virtual Result<Handshaken> Handshake() { return Handshaken::kDone; }

    // Ends the writing side, so that the peer sees the end of the reply.
    virtual void CloseWrite() = 0;
    // As CloseWrite, after an error reply: the connection then reads for a while what the peer
    // still sends, so that its unread bytes do not turn the close into a reset that loses the
    // reply.
    virtual void CloseWriteAndLinger() { CloseWrite(); }
};

// For implementations: waits until the socket fd is readable, closed or failed.
bool WaitSocketReadable(int fd);
// For implementations: whether the peer of the socket fd has closed or reset it.
bool SocketPeerGone(int fd);

// For implementations: waits until the socket fd is writable, closed or failed.
bool WaitSocketWritable(int fd);

}  // namespace platform
