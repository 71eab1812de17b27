/*
 * Checks a product folder one condition at a time and returns the first failure; entering it
 * repeats those checks before changing directory.
 */
#include "installer/product_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace installer {

platform::Result<void> CheckProductDir(const std::string& dir) {
    const std::string folder = "product folder " + dir;
    if (dir.empty()) return platform::Fail("no product folder given (-product-dir is empty)");
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return platform::SystemFail(errno, folder);
    if (!S_ISDIR(st.st_mode)) return platform::SystemFail(ENOTDIR, folder);
    const std::string script = dir + (dir.ends_with('/') ? "" : "/") + "service.sh";
    if (::stat(script.c_str(), &st) != 0) {
        if (errno == ENOENT) return platform::Fail(folder + " holds no service.sh");
        return platform::SystemFail(errno, script);
    }
    // stat follows symbolic links, so a link to an executable regular file passes. The message
    // leaves out errno, which a wrong file type does not set.
    if (!S_ISREG(st.st_mode) || ::access(script.c_str(), X_OK) != 0) {
        return platform::Fail(script + " is not an executable file");
    }
    return {};
}

platform::Result<void> EnterProductDir(const std::string& dir) {
    if (auto checked = CheckProductDir(dir); !checked) return checked;
    // This moves the whole process, so a relative dir resolves against the new folder afterwards.
    if (::chdir(dir.c_str()) != 0) return platform::SystemFail(errno, "product folder " + dir);
    return {};
}

}  // namespace installer
