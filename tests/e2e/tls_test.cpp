#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/tls_client.hpp"
#include "platform/sys/fd.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string get(const std::string& target, bool close = false) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

// A daemon serving HTTPS with the certificate "first", issued by the test's CA, and a file big
// enough to take many TLS records.
class Https : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/installer-tls-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        pki_dir_ = templ;
        pki_ = std::make_unique<TestPki>(pki_dir_);
        pki_->Issue("first");
        pki_->Issue("second");
        pki_->Issue("stranger", "other-ca");
        // The daemon reads the pair from these two paths, which the tests overwrite.
        fs::copy_file(pki_->Pem("first"), pki_dir_ / "server.pem");
        fs::copy_file(pki_->Key("first"), pki_dir_ / "server.key");

        std::mt19937 random(7);
        big_.resize(3 << 20);
        for (auto& c : big_) c = static_cast<char>(random());
        ServerOptions options;
        options.args = {"-tls-cert", (pki_dir_ / "server.pem").string(), "-tls-key",
                        (pki_dir_ / "server.key").string()};
        options.nofile = nofile_;
        options.prepare = [this](const fs::path& dir) {
            WriteFile(dir / "dist/web/big.bin", big_);
        };
        server_ = std::make_unique<Server>(options);
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(pki_dir_);
    }

    TlsOptions trusting(const std::string& ca = "ca") const {
        return {.ca_file = (pki_dir_ / (ca + ".pem")).string()};
    }

    // Puts the pair of name in place of the served one and tells the daemon with SIGHUP;
    // returns once it has logged the outcome.
    void swapCertificate(const std::string& pem, const std::string& key, const std::string& log) {
        fs::copy_file(pem, pki_dir_ / "server.pem", fs::copy_options::overwrite_existing);
        fs::copy_file(key, pki_dir_ / "server.key", fs::copy_options::overwrite_existing);
        ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
        ASSERT_TRUE(server_->WaitForLog(log));
    }

    // The daemon's descriptor limit from its start; 0 for the test's own.
    rlim_t nofile_ = 0;
    fs::path pki_dir_;
    std::unique_ptr<TestPki> pki_;
    std::string big_;
    std::unique_ptr<Server> server_;
};

TEST_F(Https, ClientTrustingTheCaIsServedFilesAndActionsOnOneConnection) {
    TlsClient client(server_->port(), trusting());
    ASSERT_TRUE(client.Ok()) << client.Error();
    EXPECT_EQ(client.PeerName(), "first");

    const HttpResponse index = client.Roundtrip(get("/web/"));
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<html>index</html>\n");
    // A file travels by reads and writes under TLS, not sendfile: every byte must arrive.
    const HttpResponse big = client.Roundtrip(get("/web/big.bin"));
    EXPECT_EQ(big.status, 200);
    EXPECT_TRUE(big.body == big_) << "got " << big.body.size() << " bytes";
    const HttpResponse range = client.Roundtrip(
        "GET /web/big.bin HTTP/1.1\r\nHost: localhost\r\nRange: bytes=1000000-1999999\r\n\r\n");
    EXPECT_EQ(range.status, 206);
    EXPECT_TRUE(range.body == big_.substr(1000000, 1000000));
    // A form body is read through the TLS stream too.
    const std::string body = "action=status";
    const HttpResponse action = client.Roundtrip(
        "POST /firstinstaller HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(action.status, 200);
    EXPECT_EQ(action.body, "{\"code\":100000,\"message\":[\"out status\",\"second line\"]}\n");
    EXPECT_EQ(client.Roundtrip(get("/nothing", true)).status, 404);
}

// Requests sent in records of their own before any reply: what the server's TLS engine read
// ahead of the first must not wait for the socket to say more has come.
TEST_F(Https, PipelinedRequestsInRecordsOfTheirOwnAreAllAnswered) {
    TlsClient client(server_->port(), trusting());
    ASSERT_TRUE(client.Ok()) << client.Error();
    for (const char* path : {"/web/", "/nothing", "/web/"}) ASSERT_TRUE(client.Send(get(path)));
    EXPECT_EQ(client.ReadReply().status, 200);
    EXPECT_EQ(client.ReadReply().status, 404);
    EXPECT_EQ(client.ReadReply().status, 200);
}

// Clients that begin a handshake and stall, and clients that never read a big reply, wait
// without a thread: a fresh client is served, and the daemon's threads stay as they were.
TEST_F(Https, StalledHandshakesAndNonReadersHoldNoThread) {
    {
        TlsClient warm(server_->port(), trusting());
        ASSERT_TRUE(warm.Ok()) << warm.Error();
    }
    const long threads = server_->StatusKib("Threads");
    std::vector<platform::UniqueFd> stalled;
    for (int i = 0; i < 300; ++i) {
        stalled.emplace_back(server_->Connect());
        ::send(stalled.back().get(), kClientHelloStart.data(), kClientHelloStart.size(),
               MSG_NOSIGNAL);
    }
    std::vector<std::unique_ptr<TlsClient>> readers;
    for (int i = 0; i < 20; ++i) {
        readers.push_back(std::make_unique<TlsClient>(server_->port(), trusting()));
        ASSERT_TRUE(readers.back()->Ok()) << readers.back()->Error();
        const std::string request = get("/web/big.bin");
        ASSERT_TRUE(readers.back()->Send(request + request));
    }
    TlsClient fresh(server_->port(), trusting());
    ASSERT_TRUE(fresh.Ok()) << fresh.Error();
    EXPECT_EQ(fresh.Roundtrip(get("/web/")).status, 200);
    EXPECT_LE(server_->StatusKib("Threads"), threads + 2) << threads << " threads before";
}

// A client that ends its side right behind its request, as nc and many scripts do, is answered
// and then closed at once, wherever the request was cut into records and whether or not it ends
// TLS first: the end that arrives with the last bytes makes no readiness event of its own.
TEST_F(Https, RequestFollowedByTheClientsEndIsAnsweredAndClosed) {
    const std::string request = get("/web/");
    struct Client {
        std::size_t cut;
        bool notify;
        std::unique_ptr<TlsClient> tls;
    };
    std::vector<Client> clients;
    for (const bool notify : {false, true}) {
        for (std::size_t cut = 1; cut <= request.size(); ++cut) {
            auto tls = std::make_unique<TlsClient>(server_->port(), trusting());
            ASSERT_TRUE(tls->Ok()) << tls->Error();
            ASSERT_TRUE(tls->Send(request.substr(0, cut)));
            if (cut < request.size()) {
                ASSERT_TRUE(tls->Send(request.substr(cut)));
            }
            tls->EndSending(notify);
            clients.push_back({cut, notify, std::move(tls)});
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + Scaled(5s);
    for (auto& c : clients) {
        SCOPED_TRACE("cut after " + std::to_string(c.cut) + (c.notify ? ", close_notify" : ""));
        const HttpResponse reply = c.tls->ReadReply();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "<html>index</html>\n");
        EXPECT_TRUE(c.tls->EndedBy(deadline));
    }
}

// Clients that leave in the middle of their handshake are closed at once, and are probes, as
// those that leave before it: no fault is logged for them.
TEST_F(Https, ClientsLeavingMidHandshakeAreClosedWithoutAFault) {
    const std::string hello = ClientHelloRecord();
    ASSERT_GT(hello.size(), 5U);
    std::vector<platform::UniqueFd> leaving;
    for (int i = 0; i < 20; ++i) {
        leaving.emplace_back(server_->Connect());
        ASSERT_TRUE(leaving.back());
        ASSERT_EQ(::send(leaving.back().get(), hello.data(), hello.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(hello.size()));
        ::shutdown(leaving.back().get(), SHUT_WR);
    }
    const auto deadline = std::chrono::steady_clock::now() + Scaled(5s);
    for (const auto& fd : leaving) EXPECT_TRUE(ReceiveUntilEnd(fd.get(), deadline).ended);
    TlsClient after(server_->port(), trusting());
    ASSERT_TRUE(after.Ok()) << after.Error();
    EXPECT_EQ(server_->Stdout().find("TLS handshake error"), std::string::npos)
        << server_->Stdout();
}

// An anonymous client that leaves, or stalls, within its first record must not keep its
// descriptor: at a small limit, more of them than descriptors leave a fresh client served and
// every descriptor back once they are gone.
class HttpsAtASmallDescriptorLimit : public Https {
  protected:
    HttpsAtASmallDescriptorLimit() { nofile_ = 256; }
};

TEST_F(HttpsAtASmallDescriptorLimit,
       ClientsLeavingOrStallingInTheirFirstRecordGiveTheirDescriptorsBack) {
    {
        TlsClient warm(server_->port(), trusting());
        ASSERT_TRUE(warm.Ok()) << warm.Error();
        ASSERT_EQ(warm.Roundtrip(get("/web/")).status, 200);
    }
    const std::size_t before = server_->OpenDescriptors();
    // Part of the first record, then the end: more than the daemon has descriptors.
    for (int i = 0; i < 600; ++i) {
        const platform::UniqueFd leaving(server_->Connect());
        ASSERT_TRUE(leaving) << "client " << i;
        ASSERT_EQ(::send(leaving.get(), kClientHelloStart.data(), 2, MSG_NOSIGNAL), 2);
    }
    EXPECT_TRUE(WaitUntil([&] { return server_->OpenDescriptors() <= before; }, 10s))
        << server_->OpenDescriptors() << " descriptors open, " << before << " before";
    // Part of the first record, and then nothing: more than the ceiling of connections, so that
    // the oldest are closed to make room.
    std::vector<platform::UniqueFd> stalled;
    for (int i = 0; i < 300; ++i) {
        stalled.emplace_back(server_->Connect());
        ASSERT_TRUE(stalled.back()) << "client " << i;
        ::send(stalled.back().get(), kClientHelloStart.data(), kClientHelloStart.size(),
               MSG_NOSIGNAL);
    }
    TlsClient fresh(server_->port(), trusting());
    ASSERT_TRUE(fresh.Ok()) << fresh.Error();
    EXPECT_EQ(fresh.Roundtrip(get("/web/", true)).status, 200);

    stalled.clear();
    EXPECT_TRUE(WaitUntil([&] { return server_->OpenDescriptors() <= before; }, 10s))
        << server_->OpenDescriptors() << " descriptors open, " << before << " before";
}

TEST_F(Https, OnlyTls12And13WithForwardSecretCiphersAreAccepted) {
    struct Case {
        const char* name;
        int min_version;
        int max_version;
        std::string ciphers;
        bool accepted;
        std::string want_version;
    };
    const Case cases[] = {
        {"TLS 1.3", 0, 0, "", true, "TLSv1.3"},
        {"TLS 1.2", 0, TLS1_2_VERSION, "", true, "TLSv1.2"},
        {"TLS 1.1", TLS1_VERSION, TLS1_1_VERSION, "", false, ""},
        {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "", false, ""},
        // Forward secret but CBC with SHA-1: not on the list.
        {"TLS 1.2 CBC", 0, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false, ""},
        {"TLS 1.2 GCM", 0, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true, "TLSv1.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsOptions options = trusting();
        options.min_version = c.min_version;
        options.max_version = c.max_version;
        options.ciphers = c.ciphers;
        TlsClient client(server_->port(), options);
        ASSERT_EQ(client.Ok(), c.accepted) << client.Error();
        if (c.accepted) {
            EXPECT_EQ(client.Version(), c.want_version);
            EXPECT_EQ(client.Roundtrip(get("/web/")).status, 200);
        } else {
            // Refused by the daemon, not by the client's own library.
            EXPECT_TRUE(client.Error().find("alert") != std::string::npos) << client.Error();
        }
    }
}

TEST_F(Https, ClientTrustingAnotherCaRefusesTheCertificate) {
    TlsClient stranger(server_->port(), trusting("other-ca"));
    EXPECT_FALSE(stranger.Ok());
    EXPECT_NE(stranger.Error().find("certificate verify failed"), std::string::npos)
        << stranger.Error();
    // A certificate for another name is refused as well.
    TlsOptions other_name = trusting();
    other_name.host = "installer.example.org";
    EXPECT_FALSE(TlsClient(server_->port(), other_name).Ok());
    // Plain HTTP on the HTTPS port gets no HTTP reply.
    EXPECT_EQ(server_->Get("/web/").status, 0);
    EXPECT_TRUE(TlsClient(server_->port(), trusting()).Ok());
}

TEST_F(Https, HangupServesTheNewCertificateWhileOpenConnectionsGoOn) {
    TlsClient before(server_->port(), trusting());
    ASSERT_TRUE(before.Ok()) << before.Error();
    ASSERT_EQ(before.Roundtrip(get("/web/")).status, 200);

    swapCertificate(pki_->Pem("second").string(), pki_->Key("second").string(),
                    "Certificate read anew from " + (pki_dir_ / "server.pem").string());

    TlsClient after(server_->port(), trusting());
    ASSERT_TRUE(after.Ok()) << after.Error();
    EXPECT_EQ(after.PeerName(), "second");
    EXPECT_EQ(after.Roundtrip(get("/web/")).status, 200);
    // The connection made before the swap keeps its session and is served on.
    EXPECT_EQ(before.PeerName(), "first");
    const HttpResponse again = before.Roundtrip(get("/web/big.bin"));
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body == big_);
    EXPECT_EQ(::kill(server_->pid(), 0), 0);
}

TEST_F(Https, HangupWithABrokenPairKeepsTheCertificateInUse) {
    struct Case {
        const char* name;
        std::string pem;
        std::string key;
    };
    WriteFile(pki_dir_ / "garbage", "not a certificate\n");
    const Case cases[] = {
        {"key of another certificate", pki_->Pem("second").string(), pki_->Key("first").string()},
        {"not PEM", (pki_dir_ / "garbage").string(), pki_->Key("second").string()},
    };
    const std::string kKept = "Keeping the certificate in use";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = countOf(server_->Stdout(), kKept);
        fs::copy_file(c.pem, pki_dir_ / "server.pem", fs::copy_options::overwrite_existing);
        fs::copy_file(c.key, pki_dir_ / "server.key", fs::copy_options::overwrite_existing);
        ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
        // This case's own error line.
        bool logged = false;
        for (int i = 0; i < 250 && !logged; ++i) {
            logged = countOf(server_->Stdout(), kKept) > before;
            if (!logged) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(logged);
        TlsClient client(server_->port(), trusting());
        ASSERT_TRUE(client.Ok()) << client.Error();
        EXPECT_EQ(client.PeerName(), "first");
    }
    EXPECT_NE(
        server_->Stdout().find("|   ERROR |                 TlsReload | Keeping the certificate "
                               "in use: tls: key "),
        std::string::npos);
}

// Opening a FIFO for reading waits for a writer: the reload thread hung there for good and
// every later SIGHUP went unheard.
TEST_F(Https, KeySwappedForAFifoNeitherHangsTheReloadNorStopsTheNext) {
    const fs::path key = pki_dir_ / "server.key";
    fs::remove(key);
    ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
    ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
    ASSERT_TRUE(
        server_->WaitForLog("|   ERROR |                 TlsReload | Keeping the certificate "
                            "in use: tls: key " +
                            key.string() + ": not a regular file"));

    fs::remove(key);
    swapCertificate(pki_->Pem("second").string(), pki_->Key("second").string(),
                    "Certificate read anew from " + (pki_dir_ / "server.pem").string());
    TlsClient client(server_->port(), trusting());
    ASSERT_TRUE(client.Ok()) << client.Error();
    EXPECT_EQ(client.PeerName(), "second");
    EXPECT_EQ(client.Roundtrip(get("/web/")).status, 200);
}

// A folder of the test's own with the pairs "first" and "second", issued by its CA.
class HttpsStart : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/installer-tls-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        pki_ = std::make_unique<TestPki>(dir_);
        pki_->Issue("first");
        pki_->Issue("second");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::unique_ptr<TestPki> pki_;
};

TEST_F(HttpsStart, UnusableCertificateStopsTheStartWithOneLineAndStatus78) {
    const fs::path& dir = dir_;
    TestPki& pki = *pki_;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        std::string want_stderr;
    };
    const std::string pem = pki.Pem("first").string();
    const std::string key = pki.Key("first").string();
    const Case cases[] = {
        {{"-tls-cert", pem}, "cannot start: -tls-cert and -tls-key go together\n"},
        {{"-tls-key", key}, "cannot start: -tls-cert and -tls-key go together\n"},
        {{"-tls-cert", pem, "-tls-key", (dir / "none.key").string()},
         "cannot start: tls: key " + (dir / "none.key").string() + ": no such file or directory\n"},
        {{"-tls-cert", pem, "-tls-key", pki.Key("second").string()},
         "cannot start: tls: key " + pki.Key("second").string() + ": key values mismatch\n"},
        {{"-tls-cert", key, "-tls-key", key},
         "cannot start: tls: certificate " + key + ": no start line\n"},
        {{"-tls-cert", pem, "-tls-key", (dir / "fifo").string()},
         "cannot start: tls: key " + (dir / "fifo").string() + ": not a regular file\n"},
        {{"-tls-cert", dir.string(), "-tls-key", key},
         "cannot start: tls: certificate " + dir.string() + ": not a regular file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want_stderr);
        ServerOptions options;
        options.args = c.args;
        options.wait_listen = false;
        Server server(options);
        EXPECT_EQ(server.WaitExit(), 78);
        EXPECT_EQ(server.Stderr(), c.want_stderr);
        // Nothing was written before the check.
        EXPECT_FALSE(fs::exists(server.dir() / "installer.token"));
    }
}

// Under the service manager the files may be root's alone: it reads them and hands copies over
// (credentials tls-cert and tls-key), which the daemon serves in place of the named files. Only
// a whole pair is taken, never a key of one with the certificate of another.
TEST_F(HttpsStart, PairHandedOverByTheServiceManagerIsServedInPlaceOfTheNamedFiles) {
    const fs::path& dir = dir_;
    TestPki& pki = *pki_;
    struct Case {
        bool cert_handed;
        bool key_handed;
        std::string want_peer;
        std::string want_log;
    };
    const std::string named = pki.Pem("first").string();
    const Case cases[] = {
        {true, true, "second", named + ", handed over by the service manager"},
        {false, true, "first", named + " \n"},
        {true, false, "first", named + " \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want_log);
        const fs::path handed = dir / "credentials";
        fs::remove_all(handed);
        fs::create_directories(handed);
        if (c.cert_handed) fs::copy_file(pki.Pem("second"), handed / "tls-cert");
        if (c.key_handed) fs::copy_file(pki.Key("second"), handed / "tls-key");
        ServerOptions options;
        options.args = {"-tls-cert", named, "-tls-key", pki.Key("first").string()};
        options.env = {"CREDENTIALS_DIRECTORY=" + handed.string()};
        Server server(options);
        EXPECT_TRUE(server.WaitForLog("Serving HTTPS with the certificate " + c.want_log))
            << server.Stdout();
        TlsClient client(server.port(), {.ca_file = (dir / "ca.pem").string()});
        ASSERT_TRUE(client.Ok()) << client.Error();
        EXPECT_EQ(client.PeerName(), c.want_peer);
        EXPECT_EQ(client.Roundtrip(get("/web/")).status, 200);
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Relative paths are the start folder's, however -product-dir moves the working directory; and
// the server's own notices are log lines in the daemon's format, not text on standard error.
TEST_F(HttpsStart, RelativeFilesAreTheStartFoldersAndHandshakeErrorsAreLogLines) {
    TestPki& pki = *pki_;
    ServerOptions options;
    options.args = {"-tls-cert", "server.pem", "-tls-key", "server.key", "-product-dir", "product"};
    options.prepare = [&](const fs::path& dir) {
        fs::copy_file(pki.Pem("first"), dir / "server.pem");
        fs::copy_file(pki.Key("first"), dir / "server.key");
        fs::create_directories(dir / "product");
        fs::copy_file(dir / "service.sh", dir / "product" / "service.sh");
    };
    Server server(options);
    const std::string garbage = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    server.SendRaw(garbage, 2s);
    EXPECT_TRUE(
        server.WaitForLog("|   ERROR |                HttpServer | TLS handshake error from "
                          "127.0.0.1:"))
        << server.Stdout();
    // After the peer's address, the engine's own words for what was wrong.
    EXPECT_TRUE(std::regex_search(
        server.Stdout(),
        std::regex(
            R"(error from 127\.0\.0\.1:\d+: error:[0-9A-F]{8}:SSL routines:[^\n]*http request)")))
        << server.Stdout();
    EXPECT_EQ(server.Stderr(), "");
}

}  // namespace
}  // namespace e2e
