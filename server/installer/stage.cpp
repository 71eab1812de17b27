#include "installer/stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "installer/log.hpp"
#include "installer/state_files.hpp"
#include "platform/sys/fd.hpp"

namespace installer {

std::string stagePath;

namespace {

std::mutex stageMutex;

constexpr int kMaxLinks = 40;

void logStage(const char* service, std::string_view stage) {
    PrintLog({.ServiceName = service,
              .Message = "Setting the stage to: " + std::string(stage),
              .Level = LevelText(Level::Info)});
}

std::string dirOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file the stage path finally names, following symbolic links, so that replacing it
// leaves a link an operator planted in place.
platform::Result<std::string> stageTarget() {
    std::string path = stagePath;
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;
            return FileFailure("stat", stagePath, errno);
        }
        if (!S_ISLNK(st.st_mode)) return path;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return FileFailure("readlink", stagePath, errno);
        target.resize(static_cast<std::size_t>(n));
        path = target.starts_with('/') ? target : dirOf(path) + "/" + target;
    }
    return FileFailure("open", stagePath, ELOOP);
}

// The stage text recorded in an existing file; empty when there is none yet.
platform::Result<std::string> readStage(const std::string& path, int flags) {
    const auto fd = OpenRegular(path, flags, 0755);
    if (!fd) return fd.error();
    return ReadFileText(fd->get(), stagePath);
}

// The word in the temporary file, synced, with the mode of the file it replaces.
platform::Result<void> writeStageFile(int fd, std::string_view word, const struct stat* old) {
    if (old && ::fchmod(fd, old->st_mode & 07777) != 0) {
        return FileFailure("chmod", stagePath, errno);
    }
    if (auto written = WriteFileText(fd, word, stagePath); !written) return written;
    if (::fsync(fd) != 0) return FileFailure("sync", stagePath, errno);
    return {};
}

// Writes the word to a new file beside the stage file and renames it into place, so that a
// crash or a full disk leaves the old stage or the new one, never an empty file that would
// reopen the first installation.
platform::Result<void> replaceStageFile(const std::string& target, std::string_view word) {
    // One fixed name: sets are serialised by the stage lock, and a crash leaves at most this one
    // file behind, which the next set replaces.
    const std::string tmp = target + ".tmp";
    struct stat st {};
    const bool existed = ::stat(target.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) return FileFailure("open", stagePath, EISDIR);
    if (existed && !S_ISREG(st.st_mode)) return NotRegularFailure("open", stagePath);
    ::unlink(tmp.c_str());
    platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
    if (!fd) return FileFailure("open", stagePath, errno);
    auto written = writeStageFile(fd.get(), word, existed ? &st : nullptr);
    fd.reset();
    if (written && ::rename(tmp.c_str(), target.c_str()) != 0) {
        written = FileFailure("rename", stagePath, errno);
    }
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    // Make the rename itself durable.
    platform::UniqueFd dirFd(::open(dirOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) ::fsync(dirFd.get());
    return {};
}

// Sets the stage, except that "StageStart" is final: a late set of an earlier stage must not
// reopen the first installation, which needs no token.
platform::Result<std::string> setStage(std::string_view word) {
    const auto target = stageTarget();
    if (!target) return target.error();
    if (word != StageStart && ::access(target->c_str(), F_OK) == 0) {
        const auto stage = readStage(*target, O_RDONLY);
        if (!stage) return stage.error();
        if (*stage == StageStart) {
            PrintLog({.ServiceName = "InitStage-Set",
                      .Message = "Keeping the final stage " + std::string(StageStart) +
                                 " instead of: " + std::string(word),
                      .Level = LevelText(Level::Info)});
            return std::string(StageStart);
        }
    }
    if (auto replaced = replaceStageFile(*target, word); !replaced) return replaced.error();
    logStage("InitStage-Set", word);
    return std::string(word);
}

// The stage as the endpoint sees it; the caller holds the stage lock.
platform::Result<std::string> currentStage() {
    auto stage = readStage(stagePath, O_RDWR | O_CREAT);
    if (stage && stage->empty()) return std::string(StageNoInit);
    return stage;
}

}  // namespace

platform::Result<std::string> InitStage(std::optional<std::string_view> stage) {
    std::lock_guard lock(stageMutex);
    if (stage) return setStage(*stage);
    auto lastStage = currentStage();
    if (lastStage) logStage("InitStage-Get", *lastStage);
    return lastStage;
}

bool FirstInstallOpen(std::string_view stage) {
    return stage == StageNoInit || stage == StageInstall;
}

bool FirstInstallOpenNow() {
    std::lock_guard lock(stageMutex);
    // The endpoint answers a request with a refusal while the stage file cannot be used, so
    // nothing is open then.
    const auto stage = currentStage();
    return stage && FirstInstallOpen(*stage);
}

platform::Result<bool> FirstInstallCompleted() {
    std::lock_guard lock(stageMutex);
    const auto target = stageTarget();
    if (!target) return target.error();
    if (::access(target->c_str(), F_OK) != 0 && errno == ENOENT) return false;
    const auto stage = readStage(*target, O_RDONLY);
    if (!stage) return stage.error();
    return *stage == StageStart;
}

platform::Result<void> CheckStage() {
    std::lock_guard lock(stageMutex);
    const auto target = stageTarget();
    if (!target) return target.error();
    if (::access(target->c_str(), F_OK) != 0 && errno == ENOENT) return {};
    if (const auto stage = readStage(*target, O_RDWR); !stage) return stage.error();
    return {};
}

}  // namespace installer
