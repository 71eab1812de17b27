#pragma once

// Deadlines of tests that follow an event rather than sleep: stretched under the sanitizers,
// which slow the daemon, its keepers and the test itself several times.

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers shadow every byte and hold freed memory back: resident sizes tell something only of
// a plain build.
inline constexpr bool kPlainBuild = false;
inline constexpr int kSlowdown = 3;
#else
inline constexpr bool kPlainBuild = true;
inline constexpr int kSlowdown = 1;
#endif

// A deadline's length on this build.
constexpr std::chrono::milliseconds Scaled(std::chrono::milliseconds d) {
    return d * kSlowdown;
}

// Polls pred every pace until it holds or the timeout (scaled) passes; whether it held.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      std::chrono::milliseconds pace = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
    do {
        if (pred()) return true;
        std::this_thread::sleep_for(pace);
    } while (std::chrono::steady_clock::now() < deadline);
    return pred();
}

}  // namespace testsupport
