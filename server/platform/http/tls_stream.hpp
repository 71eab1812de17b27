#pragma once

#include <memory>
#include <string>

#include "platform/http/outbox.hpp"
#include "platform/http/stream.hpp"
#include "platform/http/tls_context.hpp"
#include "platform/sys/fd.hpp"

namespace platform {

// A connected non-blocking socket that speaks TLS as the server. No call waits for the peer: the
// handshake goes on as the socket allows, and what the peer does not take at once is kept.
// Files go through ordinary reads, since the kernel cannot encrypt what sendfile hands it. An
// idle connection gives its record buffers back.
class TlsStream : public Stream, private Outbox::Sender {
  public:
    // Uses the certificate in force in tls at this moment for the whole connection.
    TlsStream(UniqueFd fd, TlsContext& tls);
    ~TlsStream() override;

    Result<Handshaken> Handshake() override;

    Got TryRead(char* data, std::size_t size) override;
    bool WaitReadable() override;
    bool WaitWritable() override;
    bool PeerGone() override;
    void PeerEnded() override;
    bool HoldsReadAhead() const override;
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
    // Hands the pieces gathered for one record to the outbox.
    bool release();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    Outbox out_;
    // Pieces of one reply held back for more, so that small ones share a TLS record.
    std::string gathered_;
    // The engine last asked the socket for bytes it did not have.
    bool drained_ = false;
    // The peer sent its end: no more of a handshake will come.
    bool ended_ = false;
};

}  // namespace platform
