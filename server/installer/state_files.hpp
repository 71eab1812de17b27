#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/sys/fd.hpp"
#include "platform/sys/result.hpp"

namespace installer {

// A file of the daemon's own that cannot be used at start-up. what() names the path for the log;
// Cause() says why in general words.
class FileError : public std::runtime_error {
  public:
    FileError(const std::string& what, std::string cause)
        : std::runtime_error(what), cause_(std::move(cause)) {}
    const std::string& Cause() const { return cause_; }

  private:
    std::string cause_;
};

inline constexpr const char* kNotRegular = "not a regular file";

// The failure of op on path: its text names the path for the log, FileCause says why in general
// words, for a client.
platform::Failure FileFailure(const char* op, const std::string& path, int err);
// A file that is there but is no regular file.
platform::Failure NotRegularFailure(const char* op, const std::string& path);
// Why a FileFailure failed, without the path: "no such file or directory", "not a regular file".
std::string FileCause(const platform::Failure& failure);

// Fixes the tokens' paths and stagePath below dir.
void InitPaths(const std::string& dir);

// Throws FileError for op on path, with the cause as a client may read it: for start-up, where
// a file that cannot be used ends the daemon.
[[noreturn]] void FailFile(const char* op, const std::string& path, const std::string& cause);
[[noreturn]] void FailFile(const char* op, const std::string& path, int err);
// The value, or FileError for a FileFailure: for start-up.
template <class T>
T OrFailFile(platform::Result<T> result) {
    if (!result) throw FileError(result.error().text, FileCause(result.error()));
    return std::move(*result);
}
void OrFailFile(const platform::Result<void>& result);

// Opens a file that must be a regular one. O_NONBLOCK keeps a FIFO planted in its place from
// blocking the open or the read that follows.
platform::Result<platform::UniqueFd> OpenRegular(const std::string& path, int flags, mode_t mode);
// The whole file; a failure names path.
platform::Result<std::string> ReadFileText(int fd, const std::string& path);
platform::Result<void> WriteFileText(int fd, std::string_view data, const std::string& path);

}  // namespace installer
