/*
 * Makes short-lived certificates with the openssl command and drives a blocking OpenSSL client
 * over a loopback socket. The TlsClient constructor connects and shakes hands, and its later calls
 * check ok_ first, so after a failed start they give empty or false results. Send writes requests,
 * and ReadReply cuts replies out of the decrypted stream, keeping in buffered_ what belongs to the
 * next one. EndedBy drops what it reads, so replies that matter must be read before it.
 */
#include "e2e/tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace e2e {

namespace fs = std::filesystem;

namespace {

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string opensslErrors() {
    std::string text;
    // Takes the oldest error first and empties this thread's queue, so two errors read as "first;
    // second".
    while (const unsigned long e = ::ERR_get_error()) {
        char buf[256];
        ::ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

}  // namespace

TestPki::TestPki(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    // Two unrelated self-signed CAs let a test present a certificate that a client trusting only
    // the other one refuses. The keys are unencrypted, so no command stops to ask for a
    // passphrase.
    for (const char* ca : {"ca", "other-ca"}) {
        run("cd '" + dir_.string() +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout " +
            ca + ".key -out " + ca + ".pem -days 2 -subj /CN=" + ca + " 2>/dev/null");
    }
}

void TestPki::Issue(const std::string& name, const std::string& ca) {
    const std::string in_dir = "cd '" + dir_.string() + "' && ";
    // The host check matches these names, which leaves the common name free to tell one
    // certificate from another.
    WriteFile(dir_ / (name + ".ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    run(in_dir + "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
        name + ".key -out " + name + ".csr -subj /CN=" + name + " 2>/dev/null");
    run(in_dir + "openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
        ".key -set_serial " + std::to_string(++serial_) + " -days 2 -extfile " + name +
        ".ext -out " + name + ".pem 2>/dev/null");
}

TlsClient::TlsClient(int port, const TlsOptions& options) {
    ctx_ = ::SSL_CTX_new(::TLS_client_method());
    if (options.min_version) {
        // The library's defaults refuse old protocols themselves: let the server be the judge.
        ::SSL_CTX_set_security_level(ctx_, 0);
        ::SSL_CTX_set_min_proto_version(ctx_, options.min_version);
    }
    if (options.max_version) ::SSL_CTX_set_max_proto_version(ctx_, options.max_version);
    // This list governs TLS 1.2 and older only; a test of one cipher must also cap max_version, or
    // TLS 1.3 is negotiated with its own suites.
    if (!options.ciphers.empty()) ::SSL_CTX_set_cipher_list(ctx_, options.ciphers.c_str());
    ::SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (::SSL_CTX_load_verify_locations(ctx_, options.ca_file.c_str(), nullptr) != 1) {
        error_ = "cannot load " + options.ca_file;
        return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A daemon that stops answering fails the test instead of hanging it.
    const timeval timeout{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error_ = "connect failed";
        return;
    }
    ssl_ = ::SSL_new(ctx_);
    ::SSL_set_fd(ssl_, fd_);
    ::SSL_set1_host(ssl_, options.host.c_str());
    ::ERR_clear_error();
    if (::SSL_connect(ssl_) != 1) {
        error_ = opensslErrors();
        const long verify = ::SSL_get_verify_result(ssl_);
        // The verify result stays X509_V_OK when something else failed, such as an alert from the
        // server, so the reason is added only for a refused certificate.
        if (verify != X509_V_OK)
            error_ += " (" + std::string(::X509_verify_cert_error_string(verify)) + ")";
        return;
    }
    ok_ = true;
}

TlsClient::~TlsClient() {
    // SSL_set_fd leaves the descriptor with the caller: SSL_free does not close it, so it is
    // closed here. After an early return some of these were never made, hence the checks.
    if (ssl_) ::SSL_free(ssl_);
    if (ctx_) ::SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

std::string TlsClient::PeerName() const {
    if (!ok_) return {};
    // This call hands over a reference of its own, which must be freed below.
    X509* cert = ::SSL_get1_peer_certificate(ssl_);
    if (!cert) return {};
    char name[256] = {};
    ::X509_NAME_get_text_by_NID(::X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    ::X509_free(cert);
    return name;
}

std::string TlsClient::Version() const {
    return ok_ ? ::SSL_get_version(ssl_) : "";
}

std::string TlsClient::Cipher() const {
    return ok_ ? ::SSL_get_cipher_name(ssl_) : "";
}

HttpResponse TlsClient::Roundtrip(const std::string& request) {
    return Send(request) ? ReadReply() : HttpResponse{};
}

bool TlsClient::Send(const std::string& request) {
    return ok_ && ::SSL_write(ssl_, request.data(), static_cast<int>(request.size())) > 0;
}

HttpResponse TlsClient::ReadReply() {
    if (!ok_) return {};
    // Pipelined replies may arrive together, so the bytes left by the previous call come first and
    // may already hold a whole reply.
    std::string raw = std::exchange(buffered_, {});
    char buf[65536];
    // Bounded: a reply the tests ask for is far smaller than this many reads can carry.
    for (int reads = 0; reads < 100000; ++reads) {
        const auto head_end = raw.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const HttpResponse head = ParseResponse(raw.substr(0, head_end + 4));
            const std::string length = head.Header("content-length");
            // With the blank line at offset 80 and a Content-Length of 20, total is 80 + 4 + 20 =
            // 104; byte 104 onwards is the next reply. Without the header the reply is taken to
            // have no body.
            const std::size_t total = head_end + 4 + (length.empty() ? 0 : std::stoul(length));
            if (raw.size() >= total) {
                buffered_ = raw.substr(total);
                return ParseResponse(raw.substr(0, total));
            }
        }
        const int n = ::SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    // Reached when the stream ends, fails or times out first: what came is parsed as it is, so the
    // body may be short.
    return ParseResponse(raw);
}

std::string ClientHelloRecord() {
    SSL_CTX* ctx = ::SSL_CTX_new(::TLS_client_method());
    SSL* ssl = ::SSL_new(ctx);
    BIO* out = ::BIO_new(::BIO_s_mem());
    // The engine owns both from here; it writes its hello and then waits for the answer.
    ::SSL_set_bio(ssl, ::BIO_new(::BIO_s_mem()), out);
    ::SSL_set_connect_state(ssl);
    ::SSL_do_handshake(ssl);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    // The bytes belong to the memory BIO, which SSL_free releases, so they are copied before it.
    std::string hello(data, static_cast<std::size_t>(std::max(size, 0L)));
    ::SSL_free(ssl);
    ::SSL_CTX_free(ctx);
    ::ERR_clear_error();
    return hello;
}

// Only the sending direction is shut, so ReadReply and EndedBy still work afterwards.
void TlsClient::EndSending(bool notify) {
    if (!ok_) return;
    // SSL_shutdown only sends the notice here: the server's answer is read by EndedBy.
    if (notify) ::SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
}

bool TlsClient::EndedBy(std::chrono::steady_clock::time_point deadline) {
    if (!ok_) return false;
    char buf[65536];
    // Bounded: the tests' servers send far less than this many reads carry before they end.
    for (int reads = 0; reads < 100000; ++reads) {
        // Bytes already decrypted inside the engine do not make the socket readable, so poll would
        // wait for them in vain; it is asked only when none are left.
        if (::SSL_pending(ssl_) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        }
        if (::SSL_read(ssl_, buf, sizeof buf) <= 0) {
            ::ERR_clear_error();
            return true;
        }
    }
    return false;
}

}  // namespace e2e
