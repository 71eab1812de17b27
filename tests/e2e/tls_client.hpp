#pragma once

// A TLS client for the end-to-end tests, on OpenSSL directly, so that a test can choose the
// protocol versions and ciphers it offers and see the certificate the daemon presented.

#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "e2e/harness.hpp"

namespace e2e {

// The first bytes of a ClientHello record, and no more: a client that begins a handshake.
inline constexpr std::string_view kClientHelloStart("\x16\x03\x01\x02\x00\x01", 6);

// A whole first record of a handshake, the ClientHello the library would send.
std::string ClientHelloRecord();

// A CA and server certificates signed by it, made with the openssl command in dir.
struct TestPki {
    explicit TestPki(const std::filesystem::path& dir);
    // Makes name.pem and name.key for the host names localhost and 127.0.0.1, signed by the CA
    // ca ("ca" or "other-ca"), with name as its common name.
    void Issue(const std::string& name, const std::string& ca = "ca");
    std::filesystem::path Pem(const std::string& name) const { return dir_ / (name + ".pem"); }
    std::filesystem::path Key(const std::string& name) const { return dir_ / (name + ".key"); }

  private:
    std::filesystem::path dir_;
    int serial_ = 0;
};

struct TlsOptions {
    std::string ca_file;             // the one CA trusted
    int max_version = 0;             // TLS1_2_VERSION and so on; 0 for the library's highest
    int min_version = 0;             // 0 for the library's lowest
    std::string ciphers;             // TLS 1.2 cipher list; empty for the library's
    std::string host = "localhost";  // the name the certificate must hold
};

class TlsClient {
  public:
    // Connects to the loopback port and does the handshake; Ok() tells whether it succeeded.
    TlsClient(int port, const TlsOptions& options);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool Ok() const { return ok_; }
    // Why the connection or the handshake failed, as OpenSSL says it.
    const std::string& Error() const { return error_; }
    // The common name of the certificate the server presented.
    std::string PeerName() const;
    std::string Version() const;  // "TLSv1.3"
    std::string Cipher() const;

    // Sends raw request bytes and reads one reply, framed by its Content-Length.
    HttpResponse Roundtrip(const std::string& request);
    // Sends raw request bytes in one TLS record, without reading.
    bool Send(const std::string& request);
    // Reads one reply, framed by its Content-Length.
    HttpResponse ReadReply();
    // Ends the client's sending side, after TLS's own end of the stream when notify.
    void EndSending(bool notify);
    // Whether the server ends the connection before the deadline, what it sends until then
    // read and dropped.
    bool EndedBy(std::chrono::steady_clock::time_point deadline);

  private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
    std::string error_;
    std::string buffered_;  // bytes read past the last reply
};

}  // namespace e2e
