#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/connection_table.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/server_options.hpp"
#include "platform/http/tls_context.hpp"
#include "platform/sys/fd.hpp"

namespace platform {

class WorkerPool;

// An HTTP/1.1 server: the acceptor, the worker pool and an owner per connection, put together.
// It serves its connections with one handler, on about a thread a core;
// a thread whose handler waits for something else (BlockingScope) is replaced meanwhile.
// Connections waiting for their client, to read or to write, wait without a thread. A
// handler that throws ends its own connection without a reply; every other connection goes
// on. Writes to a peer that has gone fail rather than raise SIGPIPE only if the process ignores
// that signal.
class HttpServer {
  public:
    explicit HttpServer(Handler handler, const ServerOptions& options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on address ("host:port"; host "0.0.0.0" or empty also takes IPv6 where the host
    // is dual-stack) and returns the port bound. Throws std::system_error, whose text names the
    // address and the cause, when it cannot listen.
    unsigned short Listen(const std::string& address);
    // Serves on a socket that listens already (one the service manager passed), named address
    // in messages.
    void Adopt(UniqueFd listener, std::string address);

    // Serves HTTPS with tls instead of plain HTTP; call it before Serve.
    void UseTls(std::shared_ptr<TlsContext> tls);

    // Accepts connections until Close; throws std::system_error if accepting fails for good.
    void Serve();

    // Makes Serve return; connections already accepted are served to their end.
    void Close();

    // Stops the server: no new connections; those waiting for their client are closed; requests
    // being answered finish and end their connections; then the server's threads end. Whether
    // all of that happened within grace.
    bool Shutdown(std::chrono::milliseconds grace);

    // The connections open now, from any thread, without a lock.
    ConnectionTable::Counts Connections() const;
    // Whether every connection waits for its client or is being answered (ConnectionTable::Quiet).
    bool ConnectionsQuiet() const;

  private:
    // The threads and the readiness set, which connections keep alive after the server.
    std::shared_ptr<WorkerPool> pool_;
    UniqueFd listener_;
    // Readable once the server closes: wakes the accepting thread without touching the listener.
    UniqueFd wake_;
    bool ownListener_ = false;
    std::function<void()> alive_;
    std::chrono::milliseconds alivePeriod_;
    std::string address_;
    std::atomic<bool> closing_ = false;
};

}  // namespace platform
