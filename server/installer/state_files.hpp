#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/sys/fd.hpp"

namespace installer {

// A file of the daemon's own that cannot be used. what() names the path for the log; Cause()
// says why in general words, for a client.
class FileError : public std::runtime_error {
  public:
    FileError(const std::string& what, std::string cause)
        : std::runtime_error(what), cause_(std::move(cause)) {}
    const std::string& Cause() const { return cause_; }

  private:
    std::string cause_;
};

inline constexpr const char* kNotRegular = "not a regular file";

// Fixes the tokens' paths and stagePath below dir.
void InitPaths(const std::string& dir);

// Throws FileError for op on path, with the cause as a client may read it.
[[noreturn]] void FailFile(const char* op, const std::string& path, const std::string& cause);
[[noreturn]] void FailFile(const char* op, const std::string& path, int err);

// Opens a file that must be a regular one, or throws FileError. O_NONBLOCK keeps a FIFO planted
// in its place from blocking the open or the read that follows.
platform::UniqueFd OpenRegular(const std::string& path, int flags, mode_t mode);
// The whole file, or FileError naming path.
std::string ReadFileText(int fd, const std::string& path);
void WriteFileText(int fd, std::string_view data, const std::string& path);

}  // namespace installer
