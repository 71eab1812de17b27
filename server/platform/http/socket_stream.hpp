#pragma once

#include "platform/http/outbox.hpp"
#include "platform/http/stream.hpp"
#include "platform/sys/fd.hpp"

namespace platform {

// A connected non-blocking socket. What the peer does not take at once is kept until it can be
// sent, so that no call waits for the peer.
class SocketStream : public Stream, private Outbox::Sender {
  public:
    explicit SocketStream(UniqueFd fd) : fd_(std::move(fd)) {}

    Got TryRead(char* data, std::size_t size) override;
    bool WaitReadable() override { return WaitSocketReadable(fd_.get()); }
    bool WaitWritable() override { return WaitSocketWritable(fd_.get()); }
    bool PeerGone() override { return SocketPeerGone(fd_.get()); }
    void PeerEnded() override;
    bool ReadDrained() const override { return drained_; }
    bool Write(std::string_view text, bool more) override;
    bool WriteBoth(std::string_view first, std::string_view second) override;
    bool WriteOwned(std::string text, bool more) override;
    bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override;
    Flushed FlushOutput() override;
    void LimitSendBuffer(int bytes) override;
    void CloseWrite() override;

  private:
    Outbox::Sent Send(const char* data, std::size_t size, bool more) override;
    Outbox::Sent SendFile(int fd, std::uint64_t offset, std::size_t size) override;

    UniqueFd fd_;
    Outbox out_;
    bool drained_ = false;
    bool ended_ = false;  // the peer sent its end: the socket's last word is yet to be read
};

}  // namespace platform
