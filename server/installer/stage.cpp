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
              .Level = kInfo});
}

std::string dirOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file the stage path finally names, following symbolic links, so that replacing it
// leaves a link an operator planted in place.
std::string stageTarget() {
    std::string path = stagePath;
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;
            FailFile("stat", stagePath, errno);
        }
        if (!S_ISLNK(st.st_mode)) return path;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) FailFile("readlink", stagePath, errno);
        target.resize(static_cast<std::size_t>(n));
        path = target.starts_with('/') ? target : dirOf(path) + "/" + target;
    }
    FailFile("open", stagePath, ELOOP);
}

// The stage text recorded in an existing file; empty when there is none yet.
std::string readStage(const std::string& path, int flags) {
    const platform::UniqueFd fd = OpenRegular(path, flags, 0755);
    return ReadFileText(fd.get(), stagePath);
}

// Writes the word to a new file beside the stage file and renames it into place, so that a
// crash or a full disk leaves the old stage or the new one, never an empty file that would
// reopen the first installation.
void replaceStageFile(const std::string& target, std::string_view word) {
    // One fixed name: sets are serialised by the stage lock, and a crash leaves at most this one
    // file behind, which the next set replaces.
    const std::string tmp = target + ".tmp";
    struct stat st {};
    const bool existed = ::stat(target.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) FailFile("open", stagePath, EISDIR);
    if (existed && !S_ISREG(st.st_mode)) FailFile("open", stagePath, kNotRegular);
    ::unlink(tmp.c_str());
    platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
    if (!fd) FailFile("open", stagePath, errno);
    try {
        if (existed && ::fchmod(fd.get(), st.st_mode & 07777) != 0)
            FailFile("chmod", stagePath, errno);
        WriteFileText(fd.get(), word, stagePath);
        if (::fsync(fd.get()) != 0) FailFile("sync", stagePath, errno);
        fd.reset();
        if (::rename(tmp.c_str(), target.c_str()) != 0) FailFile("rename", stagePath, errno);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // Make the rename itself durable.
    platform::UniqueFd dirFd(::open(dirOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) ::fsync(dirFd.get());
}

// Sets the stage, except that "StageStart" is final: a late set of an earlier stage must not
// reopen the first installation, which needs no token.
std::string setStage(std::string_view word) {
    const std::string target = stageTarget();
    if (word != StageStart && ::access(target.c_str(), F_OK) == 0 &&
        readStage(target, O_RDONLY) == StageStart) {
        PrintLog({.ServiceName = "InitStage-Set",
                  .Message = "Keeping the final stage " + std::string(StageStart) +
                             " instead of: " + std::string(word),
                  .Level = kInfo});
        return std::string(StageStart);
    }
    replaceStageFile(target, word);
    logStage("InitStage-Set", word);
    return std::string(word);
}

// The stage as the endpoint sees it; the caller holds the stage lock.
std::string currentStage() {
    std::string stage = readStage(stagePath, O_RDWR | O_CREAT);
    if (stage.empty()) stage = StageNoInit;
    return stage;
}

}  // namespace

std::string InitStage(std::optional<std::string_view> stage) {
    std::lock_guard lock(stageMutex);
    if (stage) return setStage(*stage);
    std::string lastStage = currentStage();
    logStage("InitStage-Get", lastStage);
    return lastStage;
}

bool FirstInstallOpen(std::string_view stage) {
    return stage == StageNoInit || stage == StageInstall;
}

bool FirstInstallOpenNow() {
    std::lock_guard lock(stageMutex);
    try {
        return FirstInstallOpen(currentStage());
    } catch (const FileError&) {
        // The endpoint answers such a request with a refusal, so nothing is open.
        return false;
    }
}

bool FirstInstallCompleted() {
    std::lock_guard lock(stageMutex);
    const std::string target = stageTarget();
    if (::access(target.c_str(), F_OK) != 0 && errno == ENOENT) return false;
    return readStage(target, O_RDONLY) == StageStart;
}

void CheckStage() {
    std::lock_guard lock(stageMutex);
    const std::string target = stageTarget();
    if (::access(target.c_str(), F_OK) != 0 && errno == ENOENT) return;
    readStage(target, O_RDWR);
}

}  // namespace installer
