#pragma once

#include "platform/http/stream.hpp"
#include "platform/sys/fd.hpp"

namespace platform {

// A connected blocking socket.
class SocketStream : public Stream {
  public:
    explicit SocketStream(UniqueFd fd) : fd_(std::move(fd)) {}

    long Read(char* data, std::size_t size) override;
    long TryRead(char* data, std::size_t size) override;
    bool WaitReadable() override { return WaitSocketReadable(fd_.get()); }
    bool PeerGone() override { return SocketPeerGone(fd_.get()); }
    bool Write(std::string_view text, bool more) override;
    bool WriteBoth(std::string_view first, std::string_view second) override;
    bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override;
    void CloseWrite() override;
    void CloseWriteAndLinger() override;

  private:
    UniqueFd fd_;
};

}  // namespace platform
