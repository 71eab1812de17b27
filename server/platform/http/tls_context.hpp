#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}  // namespace ssl
}  // namespace boost::asio

namespace platform {

// The server side of TLS: a certificate chain and its key from PEM files, TLS 1.2 and 1.3
// only, forward-secret AEAD ciphers. The files can be read anew while connections run: those
// already open keep the certificate they began with, new ones get the new one.
class TlsContext {
  public:
    // Throws std::runtime_error naming the file and the cause when the pair cannot be used.
    TlsContext(std::string cert_file, std::string key_file);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Reads both files anew; on failure throws as the constructor does and the pair in use
    // stays.
    void Reload();

    // The context a new connection starts with; it stays valid for as long as it is held.
    std::shared_ptr<boost::asio::ssl::context> Current() const;

    // What the connections' sockets belong to; it is never run, their I/O is synchronous.
    boost::asio::io_context& Io() { return *io_; }

    const std::string& CertFile() const { return cert_file_; }

  private:
    std::string cert_file_;
    std::string key_file_;
    std::unique_ptr<boost::asio::io_context> io_;
    mutable std::mutex mutex_;
    std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace platform
