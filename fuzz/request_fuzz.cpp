// Whole request bytes through an in-process server's connection reader, to the file server on a
// fixture tree. Every file the server opens must lie inside the tree, and no reply may carry
// the file beside it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "fixture_tree.hpp"
#include "fuzz_check.hpp"
#include "platform/http/file_server.hpp"
#include "platform/http/serve_mux.hpp"
#include "platform/http/server.hpp"

namespace {

pthread_t g_main_thread;
// The tree's real path, once known; until then no open is checked.
std::string g_real_root;

bool below(std::string_view path, std::string_view root) {
    return path == root ||
           (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

bool inTree(std::string_view path) {
    return below(path, g_real_root) || below(path, FixtureTree::Get().root);
}

std::string fdPath(int fd) {
    char link[64];
    char real[PATH_MAX + 1];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, real, PATH_MAX);
    FUZZ_CHECK(n > 0);
    return std::string(real, static_cast<std::size_t>(n));
}

[[noreturn]] void outside(const char* what, std::string_view path) {
    std::fprintf(stderr, "request_fuzz: the server %s %.*s, outside the tree\n", what,
                 static_cast<int>(path.size()), path.data());
    __sanitizer_print_stack_trace();
    std::abort();
}

// Checks an open made by one of the server's threads (the fuzzer's own thread writes corpus
// files): the name asked for must lie in the tree as written, without "..", and so must what
// was opened.
void checkOpen(int dirfd, const char* name, int fd) {
    if (g_real_root.empty() || pthread_equal(pthread_self(), g_main_thread)) return;
    std::string asked = name;
    if (!asked.starts_with('/')) {
        char cwd[PATH_MAX];
        const std::string dir =
            dirfd == AT_FDCWD ? std::string(::getcwd(cwd, sizeof cwd)) : fdPath(dirfd);
        asked = dir + "/" + asked;
    }
    if (!inTree(asked) || (asked + "/").find("/../") != std::string::npos) {
        outside("asked to open", asked);
    }
    if (fd < 0) return;
    const std::string opened = fdPath(fd);
    if (!inTree(opened)) outside("opened", opened);
}

int realOpenat(int dirfd, const char* name, int flags, mode_t mode) {
    const int fd = static_cast<int>(::syscall(SYS_openat, dirfd, name, flags, mode));
    checkOpen(dirfd, name, fd);
    return fd;
}

mode_t modeArg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

// Every way libc offers to open a file by name, so that the server cannot get past the check.
extern "C" {
int open(const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return realOpenat(AT_FDCWD, name, flags, mode);
}
int open64(const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return realOpenat(AT_FDCWD, name, flags, mode);
}
int openat(int dirfd, const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return realOpenat(dirfd, name, flags, mode);
}
int openat64(int dirfd, const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return realOpenat(dirfd, name, flags, mode);
}
}

namespace {

// The server runs for the whole process on a thread of its own.
unsigned short startServer() {
    const std::string& root = FixtureTree::Get().root;
    char real[PATH_MAX];
    FUZZ_CHECK(::realpath(root.c_str(), real) != nullptr);
    auto* mux = new platform::ServeMux;
    mux->Handle("/", platform::FileServer(root));
    mux->Handle("/static/", platform::StripPrefix("/static", platform::FileServer(root)));
    auto* server = new platform::HttpServer(
        [mux](platform::ResponseWriter& w, platform::Request& r) { mux->ServeHTTP(w, r); });
    const unsigned short port = server->Listen("127.0.0.1:0");
    std::thread([server] { server->Serve(); }).detach();
    g_real_root = real;
    return port;
}

// Sends the bytes, ends the sending side and reads the replies until the server closes, within
// a few seconds.
std::string exchange(unsigned short port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    const timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0);

    // The server may answer and close before it has read everything: that ends the sending.
    while (!request.empty()) {
        const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        request.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);

    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[16384];
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (reply.size() < (4 << 20)) reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_main_thread = pthread_self();
    ::signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const unsigned short port = startServer();
    const std::string reply = exchange(port, {reinterpret_cast<const char*>(data), size});
    FUZZ_CHECK(reply.find("outside the tree") == std::string::npos);
    return 0;
}
