#include "common/auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "common/log.hpp"
#include "common/reply.hpp"
#include "platform/sys/fd.hpp"
#include "platform/sys/random.hpp"
#include "platform/sys/sys_error.hpp"
#include "platform/text/utf8.hpp"

namespace common {

std::string tokenPath;
std::string stagePath;
std::string Token;

namespace {

constexpr std::size_t kTokenLength = 64;

[[noreturn]] void fail(const char* op, const std::string& path, const std::string& cause) {
    throw FileError(std::string(op) + " " + path + ": " + cause, cause);
}

[[noreturn]] void fail(const char* op, const std::string& path, int err) {
    fail(op, path, platform::ErrnoText(err));
}

constexpr const char* kNotRegular = "not a regular file";

// Opens a file that must be a regular one. O_NONBLOCK keeps a FIFO planted in its place from
// blocking the open or the read that follows.
platform::UniqueFd openRegular(const std::string& path, int flags, mode_t mode) {
    platform::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode));
    if (!fd) fail("open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("stat", path, errno);
    if (!S_ISREG(st.st_mode)) fail("open", path, kNotRegular);
    return fd;
}

std::string readAll(int fd, const std::string& path) {
    std::string content;
    if (!platform::ReadAll(fd, content)) fail("read", path, errno);
    return content;
}

void writeAll(int fd, std::string_view data, const std::string& path) {
    if (!platform::WriteAll(fd, data)) fail("write", path, errno);
}

// Uniform in [0, bound) from the secure source, rejecting the biased top of the range.
std::uint32_t randomBelow(std::uint32_t bound) {
    const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
    while (true) {
        std::uint32_t x = 0;
        if (!platform::FillRandom(&x, sizeof x)) {
            throw std::runtime_error("getrandom: " + platform::ErrnoText(errno));
        }
        if (x < limit) return x % bound;
    }
}

// Compares without an early exit, so the time taken tells nothing of where a guess went wrong.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace

void InitPaths(const std::string& dir) {
    tokenPath = dir + "/installer.token";
    stagePath = dir + "/installer.stage";
}

std::string RandomString(std::size_t n, std::initializer_list<std::string_view> allowedChars) {
    const std::string_view alphabet =
        allowedChars.size() > 0 ? *allowedChars.begin() : defaultLetters;
    // Characters, not bytes, so that an alphabet with multi-byte characters stays uniform.
    std::vector<std::string_view> chars;
    for (std::string_view rest = alphabet; !rest.empty();) {
        const std::size_t size = std::max<std::size_t>(platform::DecodeRune(rest).size, 1);
        chars.push_back(rest.substr(0, size));
        rest.remove_prefix(size);
    }
    if (chars.empty()) throw std::invalid_argument("RandomString: empty alphabet");
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out += chars[randomBelow(static_cast<std::uint32_t>(chars.size()))];
    }
    return out;
}

void GenToken() {
    const platform::UniqueFd fd = openRegular(tokenPath, O_RDWR | O_CREAT, 0600);
    std::string token = readAll(fd.get(), tokenPath);
    std::erase(token, '\n');
    if (token.empty()) {
        token = RandomString(kTokenLength);
        if (::ftruncate(fd.get(), 0) != 0) fail("truncate", tokenPath, errno);
        if (::lseek(fd.get(), 0, SEEK_SET) < 0) fail("seek", tokenPath, errno);
        writeAll(fd.get(), token + "\n", tokenPath);
    }
    Token = std::move(token);
    PrintLog({.ServiceName = "GenToken",
              .Message = "The authentication token is ready, it is kept in the file " + tokenPath,
              .Level = kInfo});
}

bool TokenMatches(std::string_view text) {
    // Without a loaded token every request is refused, never let through by an empty match.
    return !Token.empty() && constantTimeEquals(text, Token);
}

void LogTokenRefused(const std::string& remoteAddr, const std::string& forwardedFor) {
    // The address without its port: one client, many connections.
    std::string host = remoteAddr.substr(0, remoteAddr.rfind(':'));
    if (!forwardedFor.empty()) host += " (for " + forwardedFor + ")";
    static std::mutex mu;
    static std::unordered_map<std::string, std::chrono::steady_clock::time_point> last;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu);
        // A flood from many addresses must not grow the table without bound either.
        if (last.size() > 4096) last.clear();
        auto [it, fresh] = last.try_emplace(host, now);
        if (!fresh) {
            if (now - it->second < std::chrono::seconds(1)) return;
            it->second = now;
        }
    }
    PrintLog({.ServiceName = "TokenRefused",
              .Message = "Wrong or missing token from " + host,
              .Level = kError});
}

bool CheckToken(platform::ResponseWriter& w, const platform::Values& values) {
    if (TokenMatches(platform::FormValue(values, "token"))) return true;
    Resp{w,
         CodeTokenFailed,
         {"Token verification failed, you can obtain it through the file installer.token in the "
          "same directory as the installation manager"}}
        .returnResp(403);
    return false;
}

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
            fail("stat", stagePath, errno);
        }
        if (!S_ISLNK(st.st_mode)) return path;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) fail("readlink", stagePath, errno);
        target.resize(static_cast<std::size_t>(n));
        path = target.starts_with('/') ? target : dirOf(path) + "/" + target;
    }
    fail("open", stagePath, ELOOP);
}

// The stage text recorded in an existing file; empty when there is none yet.
std::string readStage(const std::string& path, int flags) {
    const platform::UniqueFd fd = openRegular(path, flags, 0755);
    return readAll(fd.get(), stagePath);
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
    if (existed && S_ISDIR(st.st_mode)) fail("open", stagePath, EISDIR);
    if (existed && !S_ISREG(st.st_mode)) fail("open", stagePath, kNotRegular);
    ::unlink(tmp.c_str());
    platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
    if (!fd) fail("open", stagePath, errno);
    try {
        if (existed && ::fchmod(fd.get(), st.st_mode & 07777) != 0) fail("chmod", stagePath, errno);
        writeAll(fd.get(), word, stagePath);
        if (::fsync(fd.get()) != 0) fail("sync", stagePath, errno);
        fd.reset();
        if (::rename(tmp.c_str(), target.c_str()) != 0) fail("rename", stagePath, errno);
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

void CheckStage() {
    std::lock_guard lock(stageMutex);
    const std::string target = stageTarget();
    if (::access(target.c_str(), F_OK) != 0 && errno == ENOENT) return;
    readStage(target, O_RDWR);
}

}  // namespace common
