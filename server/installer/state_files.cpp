/*
 * Builds the failures and exceptions that the token, stage and setup code files share, and does
 * their checked opening, reading and writing. Failures travel as a Result whose text names the
 * operation and path while its error code keeps the bare cause. At start-up OrFailFile turns such
 * a Result into a thrown FileError, splitting the two again through FileCause.
 */
#include "installer/state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "installer/stage.hpp"
#include "installer/token.hpp"
#include "platform/sys/sys_error.hpp"

namespace installer {

namespace {

// The one cause of a FileFailure that is no errno.
class NotRegularCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "state file"; }
    std::string message(int) const override { return kNotRegular; }
};

// An error_code keeps a pointer to its category and categories compare by address, so this one
// object must outlive every failure made from it.
const NotRegularCategory notRegular;

platform::Failure fileFailure(const char* op, const std::string& path, std::error_code code,
                              const std::string& cause) {
    return platform::Fail(std::string(op) + " " + path + ": " + cause, code);
}

}  // namespace

platform::Failure FileFailure(const char* op, const std::string& path, int err) {
    return fileFailure(op, path, std::error_code(err, std::generic_category()),
                       platform::ErrnoText(err));
}

platform::Failure NotRegularFailure(const char* op, const std::string& path) {
    // The value only has to be nonzero, since zero means no error; message() ignores it.
    const std::error_code code(1, notRegular);
    return fileFailure(op, path, code, code.message());
}

std::string FileCause(const platform::Failure& failure) {
    // ENOENT from FileFailure goes back through ErrnoText; the category above supplies its own
    // text.
    if (failure.code.category() == std::generic_category()) {
        return platform::ErrnoText(failure.code.value());
    }
    return failure.code.message();
}

void FailFile(const char* op, const std::string& path, const std::string& cause) {
    throw FileError(std::string(op) + " " + path + ": " + cause, cause);
}

void FailFile(const char* op, const std::string& path, int err) {
    FailFile(op, path, platform::ErrnoText(err));
}

void OrFailFile(const platform::Result<void>& result) {
    if (!result) throw FileError(result.error().text, FileCause(result.error()));
}

platform::Result<platform::UniqueFd> OpenRegular(const std::string& path, int flags, mode_t mode) {
    platform::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode));
    if (!fd) return FileFailure("open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return FileFailure("stat", path, errno);
    // Checked on the open descriptor, so a file swapped in at path afterwards cannot change the
    // answer.
    if (!S_ISREG(st.st_mode)) return NotRegularFailure("open", path);
    return fd;
}

platform::Result<std::string> ReadFileText(int fd, const std::string& path) {
    std::string content;
    if (const auto read = platform::ReadAll(fd, content); !read) {
        return FileFailure("read", path, read.error().code.value());
    }
    return content;
}

platform::Result<void> WriteFileText(int fd, std::string_view data, const std::string& path) {
    if (const auto written = platform::WriteAll(fd, data); !written) {
        return FileFailure("write", path, written.error().code.value());
    }
    return {};
}

// Must run before anything loads a token, reads the stage or calls InitSetupCode, which compares
// its path with these three.
void InitPaths(const std::string& dir) {
    tokenPath = dir + "/installer.token";
    readonlyTokenPath = dir + "/installer.readonly.token";
    stagePath = dir + "/installer.stage";
}

}  // namespace installer
