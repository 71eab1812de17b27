#include "installer/product_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys/sys_error.hpp"

namespace installer {

std::optional<std::string> EnterProductDir(const std::string& dir) {
    if (dir.empty()) return "no product folder given (-product-dir is empty)";
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return "product folder " + dir + ": " + platform::ErrnoText(errno);
    }
    if (!S_ISDIR(st.st_mode)) return "product folder " + dir + ": " + platform::ErrnoText(ENOTDIR);
    const std::string script = dir + (dir.ends_with('/') ? "" : "/") + "service.sh";
    if (::stat(script.c_str(), &st) != 0) {
        if (errno == ENOENT) return "product folder " + dir + " holds no service.sh";
        return script + ": " + platform::ErrnoText(errno);
    }
    if (!S_ISREG(st.st_mode) || ::access(script.c_str(), X_OK) != 0) {
        return script + " is not an executable file";
    }
    if (::chdir(dir.c_str()) != 0)
        return "product folder " + dir + ": " + platform::ErrnoText(errno);
    return std::nullopt;
}

}  // namespace installer
