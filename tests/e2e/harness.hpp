#pragma once

// Starts the built daemon in a temporary folder on a loopback port that is its own (a port
// another process took is given up for another), talks to it over plain sockets, so that
// nothing between the test and the server normalises what is sent, and ends what it started.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/wait.hpp"

namespace e2e {

using namespace std::chrono_literals;

using testsupport::kPlainBuild;
using testsupport::Scaled;
using testsupport::WaitUntil;

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string raw;

    std::string Header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Parses one response out of raw bytes (a body by Content-Length, else to the end).
HttpResponse ParseResponse(const std::string& raw);

struct ServerOptions {
    // Body of ./service.sh in the working directory; empty for the recording default.
    std::string script;
    bool with_dist = true;
    // Extra arguments; "-port N" is added unless args has -port. In args and env, "{dir}" stands
    // for the daemon's folder.
    std::vector<std::string> args;
    bool wait_listen = true;
    // Runs on the prepared folder before the daemon starts (to plant files).
    std::function<void(const std::filesystem::path&)> prepare;
    // Starts in this existing folder instead of a new one, leaving it in place afterwards.
    std::filesystem::path reuse_dir;
    // Standard output is a pipe whose reader has gone, so that every log write fails.
    bool stdout_reader_gone = false;
    // "NAME=value" entries added to the daemon's environment (the test's own, otherwise).
    std::vector<std::string> env;
    // The daemon's descriptor limit, soft and hard, from its start (so that what it derives
    // from the limit at start follows it); 0 for the test's own.
    rlim_t nofile = 0;
};

// The default ./service.sh: it records each call's arguments in calls.log, one per line and
// "--" after each call, and its InstallServiceServer value in env.log. It is steered per
// subcommand through files in behave/: <word>.code holds the exit status and <word>.sh, when
// present, is sourced in place of the default output "out <word>" and "second line".
extern const char* const kRecordingScript;

class Server {
  public:
    explicit Server(ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& dir() const { return dir_; }

    std::string Stdout() const;
    std::string Stderr() const;
    // Polls standard output until it holds needle or the timeout (scaled) passes.
    bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout = 5s) const;
    // Waits for the process to end; returns its exit status, or -1 on timeout (scaled).
    int WaitExit(std::chrono::milliseconds timeout = 10s);
    void Kill();

    HttpResponse Get(const std::string& target, const std::vector<std::string>& headers = {}) const;
    HttpResponse Request(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers = {},
                         const std::string& body = {}) const;
    // Sends bytes on a fresh connection and reads until the server closes it or the timeout.
    std::string SendRaw(const std::string& bytes, std::chrono::milliseconds timeout = 5s) const;
    // A fresh loopback connection to the server, or -1; the caller closes it.
    int Connect() const;
    // A field of /proc/PID/status in KiB, such as "VmRSS" or "VmHWM" (the peak); -1 if missing.
    long StatusKib(const std::string& field) const;
    // How many descriptors the daemon holds open now.
    std::size_t OpenDescriptors() const;

  private:
    // Starts the daemon, on another port each time one was taken by another process.
    void startOnAPortOfItsOwn(const ServerOptions& options, bool has_port,
                              const std::set<std::filesystem::path>& planted);
    // Starts the daemon once; false if it stopped because its port was taken meanwhile.
    bool startOnce(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const ServerOptions& options, bool port_picked);
    // Ends every process still running the folder's executable (the daemon's keepers and
    // runner) with the process groups they lead, and waits for them.
    void endKeepers() const;

    std::filesystem::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool exited_ = false;
    bool owns_dir_ = true;
};

// What a client read until its peer ended the connection, or until the deadline passed first.
struct Received {
    std::string bytes;
    bool ended = false;  // the peer closed or reset the connection before the deadline
};
Received ReceiveUntilEnd(int fd, std::chrono::steady_clock::time_point deadline);

// A port free at the time of the call; another process may take it before it is used.
int FreePort();
// Whether pid holds a socket listening on the TCP port and no other process listens there.
bool OwnsListeningPort(pid_t pid, int port);
std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

}  // namespace e2e
