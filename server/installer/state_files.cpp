#include "installer/state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "installer/stage.hpp"
#include "installer/token.hpp"
#include "platform/sys/sys_error.hpp"

namespace installer {

void FailFile(const char* op, const std::string& path, const std::string& cause) {
    throw FileError(std::string(op) + " " + path + ": " + cause, cause);
}

void FailFile(const char* op, const std::string& path, int err) {
    FailFile(op, path, platform::ErrnoText(err));
}

platform::UniqueFd OpenRegular(const std::string& path, int flags, mode_t mode) {
    platform::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode));
    if (!fd) FailFile("open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) FailFile("stat", path, errno);
    if (!S_ISREG(st.st_mode)) FailFile("open", path, kNotRegular);
    return fd;
}

std::string ReadFileText(int fd, const std::string& path) {
    std::string content;
    if (const auto read = platform::ReadAll(fd, content); !read) {
        FailFile("read", path, read.error().code.value());
    }
    return content;
}

void WriteFileText(int fd, std::string_view data, const std::string& path) {
    if (const auto written = platform::WriteAll(fd, data); !written) {
        FailFile("write", path, written.error().code.value());
    }
}

void InitPaths(const std::string& dir) {
    tokenPath = dir + "/installer.token";
    readonlyTokenPath = dir + "/installer.readonly.token";
    stagePath = dir + "/installer.stage";
}

}  // namespace installer
