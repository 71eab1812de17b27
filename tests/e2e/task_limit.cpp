/*
 * Freezes the number of tasks a process may have by moving it into a cgroup of its own, and undoes
 * that on destruction. Without root or a pids controller it does nothing, and group_ stays empty.
 */
#include "e2e/task_limit.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

bool put(const fs::path& file, const std::string& value) {
    std::ofstream out(file);
    out << value;
    // The kernel may reject the value at the write itself, so the buffer must go out before the
    // stream is tested.
    out.flush();
    return static_cast<bool>(out);
}

// The pids hierarchy's root: cgroup v1's own, or v2's where it offers the controller.
fs::path pidsRoot() {
    if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs")) return "/sys/fs/cgroup/pids";
    if (ReadFile("/sys/fs/cgroup/cgroup.subtree_control").find("pids") != std::string::npos) {
        return "/sys/fs/cgroup";
    }
    return {};
}

}  // namespace

TaskLimit::TaskLimit(pid_t pid) : pid_(pid) {
    root_ = pidsRoot();
    if (root_.empty() || ::geteuid() != 0) return;
    const fs::path group =
        root_ / ("installer-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(pid));
    std::error_code ec;
    if (!fs::create_directory(group, ec)) return;
    group_ = group;
    if (!put(group_ / "cgroup.procs", std::to_string(pid))) {
        fs::remove(group_, ec);
        group_.clear();
        return;
    }
    // With the limit at the current count, the next fork or thread fails.
    std::string current = ReadFile(group_ / "pids.current");
    while (!current.empty() && current.back() == '\n') current.pop_back();
    if (current.empty() || !put(group_ / "pids.max", current)) group_.clear();
}

TaskLimit::~TaskLimit() {
    if (group_.empty()) return;
    put(group_ / "pids.max", "max");
    // A cgroup that still holds a process cannot be removed, so the process moves back first.
    put(root_ / "cgroup.procs", std::to_string(pid_));
    std::error_code ec;
    fs::remove(group_, ec);
}

}  // namespace e2e
