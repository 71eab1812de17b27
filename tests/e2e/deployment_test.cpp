/*
 * Starts the daemon under different command lines and environments and checks what an operator can
 * observe: which addresses answer, the exact log and error text, the exit status, and the files
 * left behind. A test describes its start in ServerOptions, builds a Server from it and then asks
 * that Server for output, files or HTTP answers. Starts that should fail, or print something and
 * exit, turn wait_listen off and call WaitExit before comparing output. The text {dir} in an
 * argument or environment entry stands for the folder of the Server being built, which the test
 * learns from dir() only afterwards.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"

// The options a deployment sets: where to listen, where the state lives, the product's folder,
// and the version.

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Reports whether one TCP connection to the family's loopback address is accepted. When the host
// can't make a socket of that family, fd is -1, connect fails on it and the answer is false.
bool connects(int family, int port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sockaddr_storage has the size and alignment for either family, so one buffer serves both
    // branches; len tells connect how much of it is in use.
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(a);
        v4.sin_family = AF_INET;
        // The port goes out in network byte order: 38881 is 0x97E1, so the bytes in memory are 97
        // E1 on any host.
        v4.sin_port = htons(static_cast<uint16_t>(port));
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        v6.sin6_addr = in6addr_loopback;
        len = sizeof v6;
    }
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
    ::close(fd);
    return ok;
}

// Tries to bind ::1 rather than only making a socket, because a kernel can offer IPv6 sockets
// while the loopback address isn't configured. The port stays 0, so the kernel picks a free one
// and the probe can't collide with a running daemon.
bool hostHasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// Permission bits with the file type masked off, so a regular file's 0100600 comes back as 0600. A
// failed stat gives 0, which makes a missing file fail the comparison with 0600 or 0700.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ListenAddress, BindsTheAddressGivenAndLogsIt) {
    const bool v6 = hostHasIpv6Loopback();
    struct Case {
        std::vector<std::string> listen;  // the option's arguments
        std::string logged_host;          // as "Server Listen HOST:PORT" shows it
        bool v4, v6;                      // reachable on 127.0.0.1, on ::1
        bool needs_v6;
    };
    // A bare ::1 gains brackets in the log and a bracketed one keeps a single pair, while
    // localhost is logged as the name it was given. The two wildcard rows take their IPv6
    // expectation from the probe above.
    const Case cases[] = {
        {{"-listen", "127.0.0.1"}, "127.0.0.1", true, false, false},
        {{"-listen=localhost"}, "localhost", true, false, false},
        {{"--listen", "::1"}, "[::1]", false, true, true},
        {{"-listen", "[::1]"}, "[::1]", false, true, true},
        // Empty, as the unit passes an unset address: every interface, both families.
        {{"-listen", ""}, "0.0.0.0", true, v6, false},
        {{"-listen", "0.0.0.0"}, "0.0.0.0", true, v6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen.back());
        // Without an IPv6 loopback the daemon couldn't bind this address, so the row would test
        // the host instead.
        if (c.needs_v6 && !v6) continue;
        ServerOptions options;
        options.args = c.listen;
        // The harness waits until the daemon itself listens, in whichever family.
        Server server(options);
        const std::string line =
            "main | Server Listen " + c.logged_host + ":" + std::to_string(server.port()) + " \n";
        ASSERT_TRUE(server.WaitForLog(line)) << server.Stdout() << server.Stderr();
        EXPECT_EQ(connects(AF_INET, server.port()), c.v4);
        // On a host without ::1 a refused connection would say nothing about the daemon.
        if (v6) {
            EXPECT_EQ(connects(AF_INET6, server.port()), c.v6);
        }
    }
}

TEST(ListenAddress, AddressNotOnThisHostEndsTheProcessWithStatus2) {
    ServerOptions options;
    // TEST-NET-1: never assigned to a host, so binding fails without sending anything.
    options.args = {"-listen", "192.0.2.1"};
    // The port never opens in this case, so waiting for it would be waiting for something that
    // can't happen.
    options.wait_listen = false;
    Server server(options);
    EXPECT_EQ(server.WaitExit(), 2);
    // The whole of standard error is compared, so an extra line fails the test as much as a wrong
    // one.
    EXPECT_EQ(server.Stderr(), "panic: listen tcp 192.0.2.1:" + std::to_string(server.port()) +
                                   ": bind: cannot assign requested address\n");
}

// The token and the stage land in the state folder, never beside the executable.
TEST(StateFolder, HoldsTheTokenAndTheStageWhereverItIsNamed) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string state;  // relative to the daemon's folder
    };
    // The rows fix the precedence: a non-empty option beats STATE_DIRECTORY, an empty option
    // counts as not given, and of a colon-separated list the first folder is used. A relative
    // option is resolved against the daemon's folder.
    const Case cases[] = {
        {"option, relative", {"-state-dir", "STATE/deep/"}, {}, "STATE/deep"},
        {"systemd", {}, {"STATE_DIRECTORY={dir}/lib/x"}, "lib/x"},
        {"systemd, two folders", {}, {"STATE_DIRECTORY={dir}/lib/a:{dir}/lib/b"}, "lib/a"},
        {"option over systemd", {"-state-dir={dir}/st"}, {"STATE_DIRECTORY={dir}/lib/x"}, "st"},
        {"empty option", {"-state-dir", ""}, {"STATE_DIRECTORY={dir}/lib/x"}, "lib/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(ServerOptions{.args = c.args, .env = c.env});
        const fs::path state = server.dir() / c.state;
        const std::string token = ReadFile(state / "installer.token");
        // The 64 characters sent as the token further down, plus one closing character that the
        // request leaves out. This is an ASSERT because the rest of the case needs a usable token.
        ASSERT_EQ(token.size(), 65u) << server.Stdout();
        EXPECT_EQ(modeOf(state / "installer.token"), 0600);
        // A folder the daemon made holds a credential: its owner's alone.
        EXPECT_EQ(modeOf(state), 0700);
        EXPECT_TRUE(
            server.WaitForLog("kept in the file " + (state / "installer.token").string() + " \n"));

        // The successful install is what writes StageInstall, so it has to come before the stage
        // file is read.
        const HttpResponse install = server.Get("/firstinstaller?action=install&addr=h");
        EXPECT_NE(install.body.find("100000"), std::string::npos) << install.body;
        EXPECT_EQ(ReadFile(state / "installer.stage"), "StageInstall");
        const HttpResponse status =
            server.Get("/installer?action=status&token=" + token.substr(0, 64));
        EXPECT_NE(status.body.find("100000"), std::string::npos) << status.body;
        // The run records go with the rest of the state.
        const std::string id = status.Header("x-run-id");
        EXPECT_TRUE(fs::exists(state / "installer.runs.d" / (id + ".out"))) << id;
        EXPECT_NE(ReadFile(state / "installer.runs").find(id), std::string::npos);

        // Each row names a state folder other than the daemon's own, so a file found here would
        // have been written to the wrong place.
        EXPECT_FALSE(fs::exists(server.dir() / "installer.token"));
        EXPECT_FALSE(fs::exists(server.dir() / "installer.stage"));
        EXPECT_FALSE(fs::exists(server.dir() / "installer.runs"));
    }
}

TEST(StateFolder, ThatCannotBeMadeStopsTheStartWithStatus2) {
    ServerOptions options;
    options.wait_listen = false;
    // A regular file stands where a parent folder is needed. Making a folder below it fails for
    // root too, which a test built on permission bits couldn't promise.
    options.prepare = [](const fs::path& d) { WriteFile(d / "a-file", "x"); };
    options.args = {"-state-dir", "{dir}/a-file/state"};
    Server server(options);
    EXPECT_EQ(server.WaitExit(), 2);
    EXPECT_EQ(server.Stderr(),
              "state folder " + (server.dir() / "a-file/state").string() + ": not a directory\n");
    EXPECT_FALSE(fs::exists(server.dir() / "installer.token"));
}

// Every file under dir with its content, to tell whether anything there changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keyed by path, so two snapshots compare equal whatever order the directory iteration takes.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Folders get a marker as their content, so an added or removed empty folder shows up as
        // well. Changes of mode or time alone don't.
        files[e.path().string()] = e.is_regular_file() ? ReadFile(e.path()) : "<folder>";
    }
    return files;
}

// The second daemon on the folder would overwrite the first's records, and once it failed to
// listen on the port the first holds it would record the first's running run as lost.
TEST(StateFolder, SecondDaemonOnTheFolderStopsBeforeTouchingIt) {
    Server first(ServerOptions{.args = {"-state-dir", "{dir}/state"}});
    const fs::path state = first.dir() / "state";
    // The script has to be in place before the request thread starts. Its 600 rounds of 0.05
    // seconds bound the run at roughly 30 seconds.
    fs::create_directories(first.dir() / "behave");
    // The run goes on until the test releases it; bounded, should the test fail first.
    WriteFile(first.dir() / "behave" / "status.sh",
              "for i in $(seq 1 600); do [ -f release ] && break; sleep 0.05; done; echo done\n");
    // The answer arrives only when the run ends, so the request needs its own thread while the
    // test goes on with the other daemons.
    std::thread request([&first] {
        const HttpResponse status = first.Get("/firstinstaller?action=status");
        EXPECT_EQ(status.body, "{\"code\":100000,\"message\":[\"done\"]}\n");
    });
    bool running = false;
    // The snapshot must wait until the journal shows the run as running; taken earlier, it would
    // differ later because of the first daemon's own writing.
    for (const auto deadline = std::chrono::steady_clock::now() + e2e::Scaled(10s);
         !running && std::chrono::steady_clock::now() < deadline;) {
        running = ReadFile(state / "installer.runs").find("\"running\"") != std::string::npos;
        if (!running) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(running);
    const auto before = snapshot(state);

    // On the same port, the message shows that the folder is checked before listening fails. On a
    // port of its own, the held folder is the only thing left to stop the second daemon.
    for (const bool same_port : {true, false}) {
        SCOPED_TRACE(same_port ? "same port" : "a port of its own");
        std::vector<std::string> args = {"-state-dir", state.string()};
        if (same_port) args.insert(args.end(), {"-port", std::to_string(first.port())});
        Server second(ServerOptions{.args = args, .wait_listen = false});
        EXPECT_EQ(second.WaitExit(), 2);
        EXPECT_EQ(second.Stderr(),
                  "state folder " + state.string() + ": in use by another installer-server\n");
        EXPECT_EQ(second.Stdout(), "");
        EXPECT_TRUE(snapshot(state) == before);
    }
    // Asking for the usage still works while the folder is held.
    Server usage(ServerOptions{.args = {"-state-dir", state.string(), "-h"}, .wait_listen = false});
    EXPECT_EQ(usage.WaitExit(), 0);
    EXPECT_TRUE(usage.Stderr().starts_with("Usage of ./installer-server:\n")) << usage.Stderr();
    EXPECT_TRUE(snapshot(state) == before);

    // Creating the file ends the script's loop, and the join then waits for the answer, so the
    // journal is read after the run has finished.
    WriteFile(first.dir() / "release", "");
    request.join();
    const std::string journal = ReadFile(state / "installer.runs");
    EXPECT_EQ(journal.find("\"lost\""), std::string::npos) << journal;
    EXPECT_NE(journal.find("\"succeeded\""), std::string::npos) << journal;
    // The first daemon must still be serving after the others tried its folder and port.
    EXPECT_EQ(first.Get("/web/").status, 200);
}

TEST(ProductFolder, WithoutAnExecutableServiceScriptTheStartStopsWithOneLine) {
    struct Case {
        const char* name;
        std::string arg;
        std::function<void(const fs::path&)> plant;
        std::string want;  // standard error; "{dir}" stands for the daemon's folder
    };
    // Makes the product folder and leaves it empty; the last row builds on it by adding a script.
    const auto folder = [](const fs::path& d) { fs::create_directory(d / "product"); };
    const Case cases[] = {
        {"empty", "", nullptr,
         "cannot start: no product folder given (-product-dir is empty); set -product-dir\n"},
        {"missing", "{dir}/product", nullptr,
         "cannot start: product folder {dir}/product: no such file or directory; set "
         "-product-dir\n"},
        {"a file", "{dir}/service.sh", nullptr,
         "cannot start: product folder {dir}/service.sh: not a directory; set -product-dir\n"},
        {"empty folder", "{dir}/product", folder,
         "cannot start: product folder {dir}/product holds no service.sh; set -product-dir\n"},
        {"script not executable", "{dir}/product",
         [&](const fs::path& d) {
             folder(d);
             WriteFile(d / "product" / "service.sh", "#!/bin/sh\n");
             // Replaces the whole mode with 0400. With no execute bit set for anyone, even root
             // can't execute the file.
             fs::permissions(d / "product" / "service.sh", fs::perms::owner_read);
         },
         "cannot start: {dir}/product/service.sh is not an executable file; set -product-dir\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(ServerOptions{
            .args = {"-product-dir", c.arg}, .wait_listen = false, .prepare = c.plant});
        // This exit status differs from the 2 that a bad address or state folder gives.
        EXPECT_EQ(server.WaitExit(), 78);
        std::string want = c.want;
        // The expected texts hold {dir} at most once, so one replacement of its 5 characters is
        // enough. The first row has none, and replace would throw if given npos as a position.
        if (const auto at = want.find("{dir}"); at != std::string::npos) {
            want.replace(at, 5, server.dir().string());
        }
        EXPECT_EQ(server.Stderr(), want);
        // Checked before anything is written.
        EXPECT_FALSE(fs::exists(server.dir() / "installer.token"));
        EXPECT_EQ(server.Stdout(), "");
    }
}

TEST(ProductFolder, IsWhereTheScriptsRun) {
    Server server(
        ServerOptions{.args = {"-product-dir", "product"}, .prepare = [](const fs::path& d) {
                          fs::create_directory(d / "product");
                          // The script is moved, not copied, so a daemon that looked in its own
                          // folder would find none there.
                          fs::rename(d / "service.sh", d / "product" / "service.sh");
                      }});
    const HttpResponse status = server.Get("/firstinstaller?action=status");
    EXPECT_EQ(status.body, "{\"code\":100000,\"message\":[\"out status\",\"second line\"]}\n");
    // The log holds one argument per line and closes each call with a line of two dashes. Finding
    // it here shows that the script ran with the product folder as its working directory.
    EXPECT_EQ(ReadFile(server.dir() / "product" / "calls.log"), "status\n--\n");
    // The token stays beside the executable, not in the product's folder.
    EXPECT_TRUE(fs::exists(server.dir() / "installer.token"));
    EXPECT_FALSE(fs::exists(server.dir() / "product" / "installer.token"));
}

TEST(Version, PrintsTheProjectVersionAndExitsWithoutWritingAnything) {
    // The second row also gives a port, which must change nothing: the version is printed and the
    // process ends with status 0.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-version"}, {"--version=true", "-port", "1"}}) {
        SCOPED_TRACE(args.front());
        Server server(ServerOptions{.args = args, .wait_listen = false});
        EXPECT_EQ(server.WaitExit(), 0);
        EXPECT_EQ(server.Stdout(), std::string("installer-server ") + INSTALLER_VERSION + "\n");
        EXPECT_EQ(server.Stderr(), "");
        EXPECT_FALSE(fs::exists(server.dir() / "installer.token"));
    }
}

TEST(Usage, ListsTheNewOptionsAndKeepsThePortLines) {
    Server server(ServerOptions{.args = {"-h"}, .wait_listen = false});
    EXPECT_EQ(server.WaitExit(), 0);
    const std::string usage = server.Stderr();
    EXPECT_TRUE(usage.starts_with("Usage of ./installer-server:\n")) << usage;
    // The leading line break ties the match to the start of a line, and the text covers the
    // indentation and the default port too.
    EXPECT_NE(usage.find("\n  -port string\n    \tlisten port (default \"38881\")\n"),
              std::string::npos);
    // These are searched for at the start of a line as well. The last entry ends in a line break
    // because -version shows no value type after its name.
    for (const char* option :
         {"-listen string", "-state-dir string", "-product-dir string", "-tls-cert string",
          "-tls-key string", "-trusted-proxy string", "-first-install-code string", "-version\n"}) {
        EXPECT_NE(usage.find(std::string("\n  ") + option), std::string::npos) << option;
    }
}

}  // namespace
}  // namespace e2e
