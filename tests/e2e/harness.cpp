/*
 * Gives a test a live daemon process to talk to. The Server constructor prepares a folder, picks a
 * loopback port and spawns the executable, then watches /proc until the listening sockets on that
 * port belong to the spawned process; a port lost to another process leads to a fresh try.
 * Requests go out as raw bytes through SendRaw and come back through ParseResponse, while the
 * daemon's output is read from log files in the folder. pid_ and exited_ link starting, waiting
 * and killing: a reaped process must not be signalled again. Teardown ends the daemon, then its
 * keepers, and only then removes the folder.
 */
#include "e2e/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/sys/fd.hpp"

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;

const char* const kRecordingScript = R"(#!/usr/bin/env bash
# Under a lock, since printf writes a line at a time and calls of concurrent runs would
# interleave.
record=$(printf '%s\n' "$@"; echo --)
( flock 9; printf '%s\n' "$record" >&9 ) 9>> calls.log
printf '%s\n' "${InstallServiceServer-unset}" >> env.log
f="behave/$1"
if [ -f "$f.sh" ]; then source "$f.sh"; else echo "out $1"; echo "second line"; fi
code=0
[ -f "$f.code" ] && code=$(cat "$f.code")
exit "$code"
)";

// A file that cannot be opened reads as an empty string, not an error; procState relies on this
// for a process that has gone.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket is closed before returning, so nothing reserves the number.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

namespace {

// Inodes of the sockets in LISTEN state on the port, either family.
std::set<unsigned long> listeningInodes(int port) {
    std::set<unsigned long> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            // Queues and timer are pairs joined by a colon in the table, so each is read as one
            // word; the inode is the tenth field.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode)) {
                continue;
            }
            const auto colon = local.rfind(':');
            // 0A is LISTEN in the table's hexadecimal state column. The port follows the last
            // colon of the local address.
            if (colon == std::string::npos || state != "0A") continue;
            // The port is hexadecimal too: "0100007F:1F90" gives 0x1F90, which is 8080.
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
        }
    }
    return inodes;
}

// Socket descriptors are links that read like "socket:[12345]"; the number starts at offset 8 and
// stoul stops at the bracket. A descriptor closed during the scan fails to resolve and is skipped.
// If the fd folder cannot be opened, the set is empty.
std::set<unsigned long> socketInodes(pid_t pid) {
    std::set<unsigned long> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) inodes.insert(std::stoul(target.substr(8)));
    }
    return inodes;
}

enum class Holder { Nobody, Us, UsAndOthers, Others };

// Compares the inodes listening on the port with those the process holds. With {11, 12} listening
// and only 11 held, mine is 1 of 2 and the answer is UsAndOthers; Us needs every listener, IPv4
// and IPv6, to be held by pid.
Holder portHolder(pid_t pid, int port) {
    const auto listening = listeningInodes(port);
    if (listening.empty()) return Holder::Nobody;
    const auto ours = socketInodes(pid);
    std::size_t mine = 0;
    for (const auto inode : listening) mine += ours.count(inode);
    if (mine == 0) return Holder::Others;
    return mine == listening.size() ? Holder::Us : Holder::UsAndOthers;
}

struct ProcState {
    char state = '?';
    pid_t parent = 0;
    pid_t pgid = 0;
};

// The state, parent and process group of a process; nothing once it is gone.
std::optional<ProcState> procState(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold spaces and parentheses: the fields follow its last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "42 (a) b) S 1 42 ..." the text left is " S 1 42 ...", so state, parent and group are
    // the first three fields.
    std::istringstream fields(stat.substr(close + 1));
    ProcState s;
    if (!(fields >> s.state >> s.parent >> s.pgid)) return std::nullopt;
    return s;
}

// Returns a connected IPv4 descriptor that the caller must close, or -1 when the connection fails.
int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char may hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

bool OwnsListeningPort(pid_t pid, int port) {
    return portHolder(pid, port) == Holder::Us;
}

// Without a complete head the result has status 0 and only raw filled in, so an empty reply from
// SendRaw shows up as status 0.
HttpResponse ParseResponse(const std::string& raw) {
    HttpResponse res;
    res.raw = raw;
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return res;
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12, hence the minimum length;
    // atoi stops at the space.
    if (line.size() >= 12) res.status = std::atoi(line.c_str() + 9);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // A value of spaces alone is erased whole, since npos as the count removes everything.
        value.erase(0, value.find_first_not_of(' '));
        // A header that occurs more than once keeps its last value here; look in raw for the
        // others.
        res.headers[lower(line.substr(0, colon))] = value;
    }
    std::string body = raw.substr(head_end + 4);
    // Bytes beyond the declared length are cut, while a body that arrived short stays short, so a
    // test can notice it. Chunked bodies are not decoded and keep their framing.
    if (res.headers.count("content-length")) {
        const auto n = std::stoul(res.headers["content-length"]);
        if (body.size() > n) body.resize(n);
    }
    res.body = body;
    return res;
}

Server::Server(ServerOptions options) {
    if (!options.reuse_dir.empty()) {
        // A reused folder gets none of the files below: it must already hold the executable and
        // whatever else the daemon needs.
        dir_ = options.reuse_dir;
        owns_dir_ = false;
    } else {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char templ[] = "/tmp/installer-e2e-XXXXXX";
        if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp");
        dir_ = templ;
        fs::copy_file(INSTALLER_SERVER_BIN, dir_ / "installer-server");
        if (options.with_dist) {
            fs::create_directories(dir_ / "dist" / "web" / "assets");
            WriteFile(dir_ / "dist" / "web" / "index.html", "<html>index</html>\n");
            WriteFile(dir_ / "dist" / "web" / "app.js", "console.log('app');\n");
            WriteFile(dir_ / "dist" / "web" / "assets" / "style.css", "body{}\n");
            WriteFile(dir_ / "dist" / "channel", "channel-data\n");
        }
        WriteFile(dir_ / "service.sh", options.script.empty() ? kRecordingScript : options.script);
        // The file was created without execute permission; this sets mode 0744, so its owner can
        // run it.
        fs::permissions(dir_ / "service.sh",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
    // Runs after the default files are written, so it may replace them, and before planted is
    // collected, so what it adds survives a retry.
    if (options.prepare) options.prepare(dir_);
    const auto placeDir = [this](std::vector<std::string>& texts) {
        for (auto& text : texts) {
            // The search restarts at the front after each replacement, so the folder's own path
            // must not contain "{dir}" or the loop would not end.
            for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
                text.replace(at, 5, dir_.string());
            }
        }
    };
    placeDir(options.args);
    placeDir(options.env);

    bool has_port = false;
    for (const auto& a : options.args) {
        // Matches "port" anywhere in an argument. The harness then picks no port: port_ stays 0,
        // port() returns 0 and startOnce returns without waiting for a listener.
        if (a.find("port") != std::string::npos) has_port = true;
    }
    // A try that lost its port leaves the files of a first start; they go, so that the next
    // try is a first start too. A reused folder keeps everything: a start there is a restart.
    std::set<fs::path> planted;
    for (const auto& e : fs::directory_iterator(dir_)) planted.insert(e.path());
    try {
        startOnAPortOfItsOwn(options, has_port, planted);
    } catch (...) {
        // No destructor runs after a throwing constructor: nothing may outlive the test.
        Kill();
        if (owns_dir_) {
            endKeepers();
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
        throw;
    }
}

// Only a lost port leads to another try, signalled by startOnce returning false. Other start
// failures throw straight through to the constructor, which cleans up.
void Server::startOnAPortOfItsOwn(const ServerOptions& options, bool has_port,
                                  const std::set<std::filesystem::path>& planted) {
    constexpr int kTries = 5;
    for (int attempt = 1;; ++attempt) {
        std::vector<std::string> args{"./installer-server"};
        if (!has_port) {
            port_ = FreePort();
            args.push_back("-port");
            args.push_back(std::to_string(port_));
        }
        args.insert(args.end(), options.args.begin(), options.args.end());
        if (startOnce(args, options.env, options, !has_port)) return;
        // Read now, because the next try truncates stderr.log.
        const std::string said = Stderr();
        if (attempt == kTries) {
            throw std::runtime_error("every port tried was taken by another process: " + said);
        }
        std::cerr << "port " << port_ << " was taken by another process (" << said
                  << "), starting again on another\n";
        if (owns_dir_) {
            std::error_code ec;
            // Compares top-level entries only: a new file inside a planted folder stays for the
            // next try.
            for (const auto& e : fs::directory_iterator(dir_)) {
                if (!planted.count(e.path())) fs::remove_all(e.path(), ec);
            }
        }
    }
}

bool Server::startOnce(const std::vector<std::string>& args_in, const std::vector<std::string>& env,
                       const ServerOptions& options, bool port_picked) {
    std::vector<std::string> args = args_in;
    pid_ = -1;
    exited_ = false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int gone_pipe[2] = {-1, -1};
    if (options.stdout_reader_gone) {
        // The read end is closed before the spawn, so the pipe has no reader from the daemon's
        // first write. O_CLOEXEC drops the original descriptor in the child, while the copy made
        // as descriptor 1 stays open.
        if (::pipe2(gone_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        ::close(gone_pipe[0]);
        posix_spawn_file_actions_adddup2(&fa, gone_pipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "stdout.log").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "stderr.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    // argv and envp point into these strings, so args and env_entries must not change or grow
    // between here and the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The test's entries come first, so for a name that is also inherited, a lookup taking the
    // first match, as glibc's getenv does, finds the test's value.
    std::vector<std::string> env_entries = env;
    // systemd's state folder is the test's to give: one inherited would move every file.
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("STATE_DIRECTORY=")) env_entries.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = (dir_ / "installer-server").string();
    // A limit from the start is set by util-linux's prlimit, which then becomes the daemon.
    std::vector<std::string> limited;
    if (options.nofile) {
        limited = {
            "prlimit",
            "--nofile=" + std::to_string(options.nofile) + ":" + std::to_string(options.nofile),
            "--"};
        exe = "/usr/bin/prlimit";
        // Makes room in front and fills it: a limit of 64 gives prlimit --nofile=64:64 --
        // ./installer-server and so on. prlimit replaces itself with the daemon, so pid_ stays
        // right.
        argv.insert(argv.begin(), limited.size(), nullptr);
        for (std::size_t i = 0; i < limited.size(); ++i) argv[i] = limited[i].data();
    }
    const int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (gone_pipe[1] >= 0) ::close(gone_pipe[1]);
    if (rc != 0) throw std::runtime_error("spawn");

    // Here true means only that the process was spawned; it may still fail, which WaitExit would
    // show.
    if (!options.wait_listen || port_ == 0) return true;
    // Ready once our own process listens there: whatever else answers is not ours.
    const auto deadline = std::chrono::steady_clock::now() + Scaled(10s);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has just reaped the process and its number may be reused, so Kill must leave
            // it alone from now on.
            exited_ = true;
            if (port_picked && Stderr().find("address already in use") != std::string::npos) {
                return false;
            }
            throw std::runtime_error("server exited at start: " + Stderr());
        }
        switch (portHolder(pid_, port_)) {
            case Holder::Us:
                return true;
            case Holder::UsAndOthers:
                // Another process listens on the same port in the other family.
                Kill();
                return false;
            case Holder::Nobody:
            // Another listener alone does not decide the matter: our process is expected to exit
            // with its bind error, caught above, or the deadline ends the wait.
            case Holder::Others:
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    Kill();
    throw std::runtime_error("server did not listen");
}

Server::~Server() {
    // The daemon goes first, so that it cannot start further keepers while endKeepers hunts them.
    Kill();
    // The folder is the test's: whatever runs its executable now is a keeper the test started.
    if (owns_dir_) endKeepers();
    // A failed test shows what the daemon said, before its folder goes.
    if (::testing::Test::HasFailure()) {
        const auto tail = [](const std::string& text) {
            return text.size() > 4000 ? "..." + text.substr(text.size() - 4000) : text;
        };
        std::cerr << "--- daemon standard output (end):\n"
                  << tail(Stdout()) << "--- daemon standard error (end):\n"
                  << tail(Stderr()) << "---\n";
    }
    std::error_code ec;
    // Setting E2E_KEEP to any value, even an empty one, keeps the folder for inspection.
    if (owns_dir_ && !std::getenv("E2E_KEEP")) fs::remove_all(dir_, ec);
}

void Server::Kill() {
    // May be called repeatedly. The pid_ > 0 test is essential: a start that throws before
    // spawning leaves -1, and kill(-1) would signal every process the user may signal.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
    }
}

// Scans /proc in repeated passes, killing what it finds, until one pass sees nothing left. It must
// run before the folder is removed, because the exe link of a deleted executable no longer equals
// its path.
void Server::endKeepers() const {
    std::error_code ec;
    // /proc/PID/exe shows a path with links resolved, so the folder's path is resolved as well
    // before comparing.
    const fs::path exe = fs::weakly_canonical(dir_ / "installer-server", ec);
    const auto runsOurExe = [&exe](pid_t pid) {
        std::error_code ignored;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored) == exe;
    };
    // The daemon is spawned into the test's own process group, so that group must never be
    // signalled as a whole: it would kill the test.
    const pid_t ownGroup = ::getpgrp();
    // Led by keepers, or by the scripts they start in groups of their own.
    std::set<pid_t> groups;
    const auto deadline = std::chrono::steady_clock::now() + Scaled(10s);
    while (std::chrono::steady_clock::now() < deadline) {
        bool left = false;
        std::vector<std::pair<pid_t, ProcState>> procs;
        std::set<pid_t> keepers;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
            const pid_t pid = std::stoi(name);
            const auto st = procState(pid);
            // A zombie has already ended and only awaits its parent; counting it could hold the
            // loop until the deadline.
            if (!st || st->state == 'Z') continue;
            procs.emplace_back(pid, *st);
            if (runsOurExe(pid)) keepers.insert(pid);
        }
        // A script's group first, while its keeper is still its parent.
        for (const auto& [pid, st] : procs) {
            if (!keepers.count(pid) && keepers.count(st.parent) && st.pgid == pid &&
                pid != ownGroup) {
                groups.insert(pid);
                ::killpg(pid, SIGKILL);
            }
        }
        for (const auto& [pid, st] : procs) {
            if (keepers.count(pid)) {
                // Held by a descriptor, so that the signal cannot reach a process that took
                // over the number after this one ended.
                const platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
                // The check follows the opening of the descriptor on purpose: if the number
                // changed hands before that, the executable no longer matches and the process is
                // left alone.
                if (pidfd.get() < 0 || !runsOurExe(pid)) continue;
                left = true;
                if (st.pgid == pid && pid != ownGroup) {
                    groups.insert(pid);
                    ::killpg(pid, SIGKILL);
                }
                // Through the system call: glibc 2.36 declares its wrappers without C linkage.
                ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
            } else if (groups.count(st.pgid)) {
                // Sending the signal is not proof of the end, so another pass has to confirm that
                // the group is empty.
                left = true;
                ::killpg(st.pgid, SIGKILL);
            }
        }
        if (!left) return;
        std::this_thread::sleep_for(10ms);
    }
    // Records a failure without throwing, since this runs in the destructor and in the
    // constructor's cleanup, which must still go on to remove the folder.
    ADD_FAILURE() << "keepers of " << exe << " still run after SIGKILL";
}

int Server::WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
    // At least one look, so that a zero timeout asks whether it has ended.
    do {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            // A process ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9,
            // gives 137. The status can be collected once; a later call finds no child and returns
            // -1 after its timeout.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

std::string Server::Stdout() const {
    return ReadFile(dir_ / "stdout.log");
}
std::string Server::Stderr() const {
    return ReadFile(dir_ / "stderr.log");
}

bool Server::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
    do {
        if (Stdout().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::string Server::SendRaw(const std::string& bytes, std::chrono::milliseconds timeout) const {
    const int fd = connectLoopback(port_);
    // A refused connection and a server that sends nothing both give an empty string.
    if (fd < 0) return {};
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test.
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        // A failed send does not end the exchange: the server may have answered early and closed,
        // and that answer is still read below.
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    // The timeout starts after sending and, unlike those of WaitForLog and WaitExit, is not scaled
    // here.
    std::string out = ReceiveUntilEnd(fd, std::chrono::steady_clock::now() + timeout).bytes;
    ::close(fd);
    return out;
}

// Leaves fd open for the caller. ended stays false when the deadline passes or poll fails, with
// the bytes read so far kept.
Received ReceiveUntilEnd(int fd, std::chrono::steady_clock::time_point deadline) {
    Received got;
    char buf[65536];
    for (;;) {
        // Past the deadline, what has arrived is still read.
        const auto left = std::max(std::chrono::milliseconds(0),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
        pollfd p{fd, POLLIN, 0};
        // With no time left poll returns at once, so data already waiting is drained before giving
        // up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // the end.
        if (n <= 0) {
            got.ended = true;
            return got;
        }
        got.bytes.append(buf, static_cast<std::size_t>(n));
    }
}

int Server::Connect() const {
    return connectLoopback(port_);
}

long Server::StatusKib(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon makes the whole name match, not just a prefix of a longer one. From "VmRSS:
        // 5120 kB" atol skips the blanks and stops at the unit, giving 5120.
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

std::size_t Server::OpenDescriptors() const {
    std::error_code ec;
    // If the fd folder cannot be opened, the first iterator equals the end one and the count is 0.
    const auto n =
        std::distance(fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec),
                      fs::directory_iterator());
    return static_cast<std::size_t>(n);
}

HttpResponse Server::Request(const std::string& method, const std::string& target,
                             const std::vector<std::string>& headers,
                             const std::string& body) const {
    // Connection: close is needed because SendRaw reads until the server closes; a connection kept
    // alive would use up the whole timeout.
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // Each entry is a full "Name: value" line without its line ending, sent exactly as given.
    for (const auto& h : headers) req += h + "\r\n";
    // POST, PUT and PATCH state a length even for an empty body, as "Content-Length: 0"; other
    // methods do so only when they carry one.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    return ParseResponse(SendRaw(req, 30s));
}

HttpResponse Server::Get(const std::string& target, const std::vector<std::string>& headers) const {
    return Request("GET", target, headers);
}

}  // namespace e2e
