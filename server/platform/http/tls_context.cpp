#include "platform/http/tls_context.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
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

// A certificate chain or a key is a few KiB; a file far larger is not one.
constexpr std::size_t kMaxPemBytes = 1 << 20;

[[noreturn]] void failFile(const char* what, const std::string& path, const std::string& cause) {
    throw std::runtime_error(std::string("tls: ") + what + " " + path + ": " + cause);
}

// The first reason OpenSSL gave for its failure ("no start line", "key values mismatch"), which
// tells what was wrong with a file better than the error code alone; Asio's calls take one
// reason off the queue for their error code.
std::string opensslReason(const boost::system::error_code& ec) {
    std::string text;
    while (const unsigned long e = ::ERR_get_error()) {
        const char* reason = ::ERR_reason_error_string(e);
        if (text.empty() && reason) text = reason;
    }
    if (text.empty()) {
        if (const char* reason =
                ::ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
            text = reason;
        }
    }
    return text.empty() ? "unusable" : text;
}

// Reads a PEM file without ever waiting on it: a FIFO or a device put in its place is refused,
// not waited on, so that a reload cannot hang and keep every later one from running.
std::string readPem(const char* what, const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) failFile(what, path, ErrnoText(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) failFile(what, path, ErrnoText(errno));
    if (!S_ISREG(st.st_mode)) failFile(what, path, "not a regular file");
    std::string pem;
    char buf[16384];
    // Bounded even while another process keeps writing to the file.
    while (pem.size() <= kMaxPemBytes) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failFile(what, path, ErrnoText(errno));
        if (n == 0) return pem;
        pem.append(buf, static_cast<std::size_t>(n));
    }
    failFile(what, path, "larger than 1 MiB");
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

    const std::string chain = readPem("certificate", cert_file);
    const std::string key = readPem("key", key_file);
    boost::system::error_code ec;
    context->use_certificate_chain(boost::asio::buffer(chain), ec);
    if (ec) failFile("certificate", cert_file, opensslReason(ec));
    // Checks too that the key is the certificate's.
    context->use_private_key(boost::asio::buffer(key), ssl::context::pem, ec);
    if (ec) failFile("key", key_file, opensslReason(ec));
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
