#pragma once

#include <memory>
#include <string>

#include "platform/http/stream.hpp"
#include "platform/http/tls_context.hpp"
#include "platform/sys/fd.hpp"

namespace platform {

// A connected blocking socket that speaks TLS as the server. Files go through ordinary reads
// and writes, since the kernel cannot encrypt what sendfile hands it.
class TlsStream : public Stream {
  public:
    // Uses the certificate in force in tls at this moment for the whole connection.
    TlsStream(UniqueFd fd, TlsContext& tls);
    ~TlsStream() override;

    // The server's side of the handshake; on failure error says why and the stream is done.
    bool Handshake(std::string& error);

    long Read(char* data, std::size_t size) override;
    long TryRead(char* data, std::size_t size) override;
    bool WaitReadable() override;
    bool PeerGone() override;
    // TLS records read ahead wait in the engine.
    bool HoldsReadAhead() const override { return true; }
    bool Write(std::string_view text, bool more) override;
    bool WriteBoth(std::string_view first, std::string_view second) override;
    bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override;
    void CloseWrite() override;
    void CloseWriteAndLinger() override;

  private:
    long read(char* data, std::size_t size, bool now);
    bool flush(std::string_view tail);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    // Pieces of one reply held back for more, so that small ones share a TLS record.
    std::string pending_;
};

}  // namespace platform
