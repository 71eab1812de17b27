#pragma once

// Serving one connection on the calling thread, waiting for its client in between: how tests of
// the connection drive it through a stream without the readiness set and the worker pool.

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/http/connection.hpp"

namespace testsupport {

inline void ServeConnection(platform::Stream& stream, platform::ConnectionContext& context,
                            const std::string& remote_addr) {
    using State = platform::Connection::State;
    std::mutex mutex;
    std::condition_variable woken;
    bool wake = false;
    platform::Connection connection(stream, context, remote_addr, nullptr, [&] {
        const std::lock_guard lock(mutex);
        wake = true;
        woken.notify_one();
    });
    for (;;) {
        switch (connection.Serve()) {
            case State::kWaitReadable:
                if (!stream.WaitReadable()) return;
                break;
            case State::kWaitWritable:
                if (!stream.WaitWritable()) return;
                break;
            case State::kYield:
                break;
            case State::kWaitWake: {
                std::unique_lock lock(mutex);
                woken.wait(lock, [&] { return wake; });
                wake = false;
                break;
            }
            case State::kOver:
                return;
        }
    }
}

}  // namespace testsupport
