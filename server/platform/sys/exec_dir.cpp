/*
 * Reads the /proc/self/exe link and drops the file name; a failed read or an empty parent gives
 * ".".
 */
#include "platform/sys/exec_dir.hpp"

#include <filesystem>
#include <system_error>

namespace platform {

std::string GetExecDir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return ".";
    const auto dir = exe.parent_path();
    return dir.empty() ? std::string(".") : dir.string();
}

}  // namespace platform
