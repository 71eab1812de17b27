#include "platform/http/tls_context.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <stdexcept>
#include <utility>

#include "platform/sys/fd.hpp"
#include "platform/sys/sys_error.hpp"

namespace platform {

namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2's forward-secret AEAD suites, strongest first; TLS 1.3 has only such suites and
// keeps OpenSSL's own list.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The first reason OpenSSL gave for its failure ("no start line", "key values mismatch"), which
// tells what was wrong with a file better than the error code alone.
std::string opensslReason() {
    std::string text;
    while (const unsigned long e = ::ERR_get_error()) {
        const char* reason = ::ERR_reason_error_string(e);
        if (text.empty() && reason) text = reason;
    }
    return text.empty() ? "unusable" : text;
}

// OpenSSL reports a file it cannot open as a "system lib" failure: say which and why instead.
void checkReadable(const char* what, const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw std::runtime_error(std::string("tls: ") + what + " " + path + ": " +
                                 ErrnoText(errno));
}

std::shared_ptr<ssl::context> load(const std::string& cert_file, const std::string& key_file) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    if (::SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        ::SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
        throw std::runtime_error("tls: cannot set the protocol versions and ciphers");
    }
    // No renegotiation (a client could make the server work for nothing), no compression
    // (CRIME); the server picks among the suites the client offers, so the strongest win.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                         SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

    checkReadable("certificate", cert_file);
    checkReadable("key", key_file);
    // OpenSSL's own calls rather than Asio's, which keep only the last of the reasons.
    ::ERR_clear_error();
    if (::SSL_CTX_use_certificate_chain_file(native, cert_file.c_str()) != 1) {
        throw std::runtime_error("tls: certificate " + cert_file + ": " + opensslReason());
    }
    // Checks too that the key is the certificate's.
    if (::SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("tls: key " + key_file + ": " + opensslReason());
    }
    return context;
}

}  // namespace

TlsContext::TlsContext(std::string cert_file, std::string key_file)
    : cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      io_(std::make_unique<boost::asio::io_context>()),
      current_(load(cert_file_, key_file_)) {}

TlsContext::~TlsContext() = default;

void TlsContext::Reload() {
    auto next = load(cert_file_, key_file_);
    const std::lock_guard lock(mutex_);
    current_ = std::move(next);
}

std::shared_ptr<ssl::context> TlsContext::Current() const {
    const std::lock_guard lock(mutex_);
    return current_;
}

}  // namespace platform
