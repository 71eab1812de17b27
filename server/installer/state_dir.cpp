#include "installer/state_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "platform/sys/sys_error.hpp"

namespace installer {

namespace {

[[noreturn]] void fail(const std::string& dir, const std::string& cause) {
    throw std::runtime_error("state folder " + dir + ": " + cause);
}

// Makes dir and any missing parent, each readable by its owner alone: the token lies inside.
void makeDirs(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) fail(dir.string(), platform::ErrnoText(ENOTDIR));
        return;
    }
    if (errno != ENOENT) fail(dir.string(), platform::ErrnoText(errno));
    if (dir.has_parent_path() && dir.parent_path() != dir) makeDirs(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        fail(dir.string(), platform::ErrnoText(errno));
    }
}

}  // namespace

std::string ChooseStateDir(const std::string& given, const char* state_directory,
                           const std::string& exec_dir) {
    std::string dir = given;
    if (dir.empty() && state_directory) {
        // systemd lists one folder per StateDirectory= entry, separated by colons.
        const std::string_view all = state_directory;
        dir = all.substr(0, all.find(':'));
    }
    if (dir.empty()) return exec_dir;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
    if (ec) fail(dir, ec.message());
    makeDirs(absolute.lexically_normal());
    std::string out = absolute.lexically_normal().string();
    // "/var/lib/x/" keeps no final slash, so that file paths below it read cleanly.
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

platform::UniqueFd LockStateDir(const std::string& dir) {
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) fail(dir, platform::ErrnoText(errno));
    // On the folder rather than on a lock file: taking it writes nothing, so a folder that a
    // single daemon could use before still serves, and its failures read as they did.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EWOULDBLOCK) return {};
    fail(dir, "cannot be locked: " + platform::ErrnoText(errno));
}

}  // namespace installer
