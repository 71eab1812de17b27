#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// The byte stream a connection reads its requests from and writes its replies to: a socket in
// the server, memory in tests.
class Stream {
  public:
    virtual ~Stream() = default;

    // Reads some bytes into data; 0 once the peer has ended its side, -1 with errno set when
    // the stream failed.
    virtual long Read(char* data, std::size_t size) = 0;
    // As Read, but without waiting for bytes that have not arrived: -1 with errno EAGAIN then.
    virtual long TryRead(char* data, std::size_t size) { return Read(data, size); }
    // Waits until TryRead has something to say; false when waiting is not possible.
    virtual bool WaitReadable() { return true; }
    // Whether the peer has closed or reset the connection, without reading.
    virtual bool PeerGone() { return false; }
    // Whether the stream may hold bytes it has taken from its socket but not handed out, which
    // the socket's readiness then no longer shows.
    virtual bool HoldsReadAhead() const { return false; }

    // Writes all of text; more says that more of the same reply follows at once. False once the
    // stream failed.
    virtual bool Write(std::string_view text, bool more) = 0;
    // Writes first and then second, in as few pieces as the stream allows.
    virtual bool WriteBoth(std::string_view first, std::string_view second) = 0;
    // Writes length bytes of the open file fd from offset.
    virtual bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) = 0;

    // Ends the writing side, so that the peer sees the end of the reply.
    virtual void CloseWrite() = 0;
    // Ends the writing side after an error reply and reads for a while what the peer still sends,
    // so that its unread bytes do not turn the close into a reset that loses the reply.
    virtual void CloseWriteAndLinger() = 0;
};

// For implementations: writes length bytes of the open file fd from offset through out.Write,
// in pieces read from the file, for a stream that cannot hand a file to the kernel.
bool CopyFileTo(Stream& out, int fd, std::uint64_t offset, std::uint64_t length);

// For implementations: waits until the socket fd is readable, closed or failed.
bool WaitSocketReadable(int fd);
// For implementations: whether the peer of the socket fd has closed or reset it.
bool SocketPeerGone(int fd);

// For implementations: reads and drops what the peer still sends on the socket fd, whose writing
// side is already closed, until it stops, closes or a short while has passed.
void DrainForAWhile(int fd);

}  // namespace platform
