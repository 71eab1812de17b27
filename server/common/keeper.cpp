/*
 * Runs a command so that its output and ending survive in two files, and follows such a run from
 * another process. KeepRun appends output under an exclusive lock, then renames a JSON exit record
 * into place. FollowKeptRun reads the growing output until ReadKeptExit finds that record, or
 * until waitpid or KeeperHolds shows that the keeper is gone.
 */
#include "common/keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/sys/fd.hpp"

namespace common {
namespace {

using Json = nlohmann::json;

// What a follower reads of a run's output file at a time.
constexpr std::size_t kFollowChunk = std::size_t{64} << 10;

// Each kind has its own first key, by which ReadKeptExit tells them apart: exit code 3 becomes
// {"exited":3}.
Json toJson(const platform::ExitStatus& s) {
    switch (s.kind) {
        case platform::ExitStatus::Kind::Exited:
            return {{"exited", s.code}};
        case platform::ExitStatus::Kind::Signaled:
            return {{"signaled", s.signal}, {"core_dumped", s.core_dumped}};
        case platform::ExitStatus::Kind::StartFailed:
            break;
    }
    return {{"start_failed", s.error}, {"reason", s.reason}};
}

}  // namespace

int KeepRun(const std::string& outputPath, const std::string& exitPath, const std::string& cmd) {
    ::signal(SIGPIPE, SIG_IGN);
    // Without O_CREAT the output file must already exist, or nothing is run. O_CLOEXEC keeps the
    // command from inheriting the descriptor, and with it the lock, which would then outlast the
    // keeper.
    const platform::UniqueFd out(::open(outputPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!out || ::flock(out.get(), LOCK_EX) != 0) return 1;
    const platform::ExitStatus status = platform::RunProcess(
        {"bash", "-c", cmd},
        [&out](std::string_view chunk) { platform::WriteAll(out.get(), chunk); });
    // The end is written beside the output and renamed into place, so that a reader sees all of
    // it or nothing; the output is complete before it.
    const std::string tmp = exitPath + ".tmp";
    const platform::UniqueFd fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The rename comes last, so a failure in an earlier step leaves no new record at exitPath. The
    // replace handler swaps invalid UTF-8 in an error text for a substitute, where dump would
    // otherwise throw.
    if (!fd ||
        !platform::WriteAll(fd.get(),
                            toJson(status).dump(-1, ' ', false, Json::error_handler_t::replace)) ||
        ::fsync(out.get()) != 0 || ::rename(tmp.c_str(), exitPath.c_str()) != 0) {
        return 1;
    }
    return 0;
}

std::optional<platform::ExitStatus> ReadKeptExit(const std::string& exitPath) {
    const platform::UniqueFd fd(::open(exitPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text(4096, '\0');
    const ssize_t n = ::read(fd.get(), text.data(), text.size());
    if (n <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    // Parsing without exceptions turns bad text into a discarded value, which is reported like a
    // missing record.
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    platform::ExitStatus s;
    if (j.contains("exited")) {
        s.kind = platform::ExitStatus::Kind::Exited;
        s.code = j["exited"].get<int>();
    } else if (j.contains("signaled")) {
        s.kind = platform::ExitStatus::Kind::Signaled;
        s.signal = j["signaled"].get<int>();
        s.core_dumped = j.value("core_dumped", false);
    } else {
        s.kind = platform::ExitStatus::Kind::StartFailed;
        s.error = j.value("start_failed", "");
        s.reason = j.value("reason", "");
    }
    return s;
}

bool KeeperHolds(const std::string& outputPath) {
    const platform::UniqueFd fd(::open(outputPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    // A shared lock clashes with the keeper's exclusive one but not with other probes, so two
    // followers never mistake each other for a keeper.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

Followed FollowKeptRun(const std::string& outputPath, const std::string& exitPath, pid_t ownKeeper,
                       const std::function<void(std::string_view)>& onOutput,
                       const std::function<void()>& onGrown) {
    const platform::UniqueFd in(::open(outputPath.c_str(), O_RDONLY | O_CLOEXEC));
    const platform::UniqueFd notify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    const std::string dir = outputPath.substr(0, outputPath.rfind('/'));
    // The directory is watched because the exit record arrives by rename. The watch is set before
    // the first read, so a write in between still wakes the loop.
    if (notify) ::inotify_add_watch(notify.get(), dir.c_str(), IN_MODIFY | IN_MOVED_TO);
    const auto chunk = std::make_unique_for_overwrite<char[]>(kFollowChunk);
    const auto drain = [&] {
        if (!in) return;
        bool grew = false;
        for (;;) {
            const ssize_t n = ::read(in.get(), chunk.get(), kFollowChunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            onOutput(std::string_view(chunk.get(), static_cast<std::size_t>(n)));
            grew = true;
        }
        // Called once per batch: 150 KiB may come as pieces of 64, 64 and 22 KiB, followed by one
        // onGrown.
        if (grew) onGrown();
    };
    bool reaped = ownKeeper <= 0;
    for (;;) {
        drain();
        if (auto status = ReadKeptExit(exitPath)) {
            // Output may have arrived between the first drain and the record; since the record is
            // written after all output, this drain gets the rest.
            drain();
            if (!reaped) platform::WaitExit(ownKeeper);
            return {status, {}};
        }
        int wstatus = 0;
        // A successful waitpid also reaps the keeper, so the paths below need no WaitExit.
        const bool gone = ownKeeper > 0 ? ::waitpid(ownKeeper, &wstatus, WNOHANG) == ownKeeper
                                        : !KeeperHolds(outputPath);
        if (gone) {
            drain();
            // The keeper may have written its record and exited just after the check above, so
            // look once more before calling the run lost.
            if (auto status = ReadKeptExit(exitPath)) return {status, {}};
            return {std::nullopt, "the run's keeper ended without recording how the run ended"};
        }
        // Woken by the keeper's writes; the timeout notices a keeper that died.
        pollfd pfd{notify.get(), POLLIN, 0};
        // Without inotify, poll watches nothing and simply sleeps 20 ms.
        if (::poll(&pfd, notify ? 1 : 0, notify ? 250 : 20) > 0) {
            char events[4096];
            // Empties the non-blocking queue; events left in it would make the next poll return at
            // once.
            while (::read(notify.get(), events, sizeof events) > 0) {
            }
        }
    }
}

}  // namespace common
