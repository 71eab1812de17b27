#include "installer/setup_code.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "installer/log.hpp"
#include "installer/stage.hpp"
#include "installer/state_files.hpp"
#include "installer/token.hpp"
#include "installer/trusted_proxies.hpp"
#include "platform/sys/sys_error.hpp"

namespace installer {

namespace {

constexpr std::string_view kCodeLetters = "23456789abcdefghjkmnpqrstuvwxyz";
constexpr std::size_t kGroups = 4;
constexpr std::size_t kGroupLength = 5;
// A code an operator wrote into the file by hand must not be weaker than this.
constexpr std::size_t kMinCodeChars = 16;
// Far above any code; a longer header is refused before it is copied.
constexpr std::size_t kMaxGivenBytes = 256;

std::mutex codeMutex;
// Set once at start; the code is cleared when the first installation completes. An empty code
// with required set lets no client from elsewhere in.
bool required = false;
std::string codePath;
std::string currentCode;

void logSetupCode(std::string message) {
    PrintLog({.ServiceName = "SetupCode",
              .Message = std::move(message),
              .Level = LevelText(Level::Info)});
}

// The code as compared: lower case, without the separators a person may type.
std::string normalised(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// Makes the file, which must not exist yet: a file or a link planted there fails the start
// rather than be written through.
std::string makeCodeFile(const std::string& path) {
    std::string code = MakeSetupCode();
    platform::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) FailFile("create", path, errno);
    try {
        OrFailFile(WriteFileText(fd.get(), code + "\n", path));
        if (::fsync(fd.get()) != 0) FailFile("sync", path, errno);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    // Make the new name itself durable; the path is absolute (main makes it so).
    const std::string dir = std::filesystem::path(path).parent_path().string();
    platform::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) ::fsync(dirFd.get());
    return code;
}

// The code kept in path, or a new one in a new file. An empty file is what a crash while it was
// made leaves: it is made anew.
std::string loadOrMakeCode(const std::string& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return makeCodeFile(path);
        FailFile("open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) FailFile("stat", path, errno);
    if (!S_ISREG(st.st_mode)) FailFile("open", path, kNotRegular);
    std::string code = normalised(OrFailFile(ReadFileText(fd.get(), path)));
    fd.reset();
    if (code.empty()) {
        if (::unlink(path.c_str()) != 0) FailFile("remove", path, errno);
        return makeCodeFile(path);
    }
    if (code.size() < kMinCodeChars || code.size() > kMaxGivenBytes) {
        FailFile("read", path,
                 "holds no usable setup code (" + std::to_string(kMinCodeChars) + " to " +
                     std::to_string(kMaxGivenBytes) +
                     " characters); remove it and a new one is made");
    }
    return code;
}

void removeCodeFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0) {
        logSetupCode("The first installation is complete: the setup code file " + path +
                     " was removed");
    } else if (errno != ENOENT) {
        PrintLog({.ServiceName = "SetupCode",
                  .Message = "The setup code file " + path +
                             " could not be removed: " + platform::ErrnoText(errno),
                  .Level = LevelText(Level::Error)});
    }
}

void refuse(platform::ResponseWriter& w, bool given, const std::string& path) {
    const std::string error = std::string(given ? "Wrong setup code" : "A setup code is needed") +
                              " for the first installation from another host: send it in the " +
                              std::string(kSetupCodeHeader) + " header; it is in the file " + path +
                              " on the server";
    w.Header().set(platform::http::field::content_type, "application/json");
    w.Header().set(platform::http::field::cache_control, "no-store");
    w.WriteHeader(403);
    w.Body() = nlohmann::json{{"error", error}, {"setup_code_file", path}}.dump() + "\n";
}

}  // namespace

std::string MakeSetupCode() {
    std::string code;
    for (std::size_t group = 0; group < kGroups; ++group) {
        if (group > 0) code += '-';
        code += RandomString(kGroupLength, {kCodeLetters});
    }
    return code;
}

bool SetupCodeMatches(std::string_view given, std::string_view code) {
    if (given.size() > kMaxGivenBytes) return false;
    const std::string expected = normalised(code);
    // An empty code opens nothing, not even for an empty guess.
    return !expected.empty() && ConstantTimeEquals(normalised(given), expected);
}

void InitSetupCode(const std::string& path) {
    // The file is removed once the installation completes: it must be none of the others.
    for (const std::string* own : {&tokenPath, &readonlyTokenPath, &stagePath}) {
        if (path == *own) FailFile("use", path, "is one of the daemon's own files");
    }
    std::lock_guard lock(codeMutex);
    required = true;
    codePath = path;
    if (OrFailFile(FirstInstallCompleted())) {
        // What a stop between the final stage and the removal left behind.
        removeCodeFile(path);
        return;
    }
    currentCode = loadOrMakeCode(path);
    logSetupCode(
        "The first installation asks clients on other hosts for the setup code kept "
        "in the file " +
        path);
}

bool SetupCodeAccepted(const platform::Request& r) {
    std::string code;
    {
        std::lock_guard lock(codeMutex);
        if (!required) return true;
        code = currentCode;
    }
    if (FromLoopback(r)) return true;
    const auto given = r.msg.find(kSetupCodeHeader);
    return given != r.msg.end() && SetupCodeMatches(given->value(), code);
}

bool CheckSetupCode(platform::ResponseWriter& w, const platform::Request& r) {
    if (SetupCodeAccepted(r)) return true;
    std::string path;
    {
        std::lock_guard lock(codeMutex);
        path = codePath;
    }
    refuse(w, r.msg.find(kSetupCodeHeader) != r.msg.end(), path);
    return false;
}

void ForgetSetupCode() {
    std::lock_guard lock(codeMutex);
    if (!required || currentCode.empty()) return;
    currentCode.clear();
    removeCodeFile(codePath);
}

}  // namespace installer
