#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string_view>

#include "platform/utf8.hpp"

namespace common {
namespace {

// Right-aligns s in width code points, never cutting a longer value.
void appendPadded(std::string& out, const std::string& s, std::size_t width) {
    const std::size_t n = platform::RuneCount(s);
    if (n < width) out.append(width - n, ' ');
    out += s;
}

// Line feeds are dropped; other controls are written as visible escapes, so that a value that
// reaches a message can neither forge a line nor drive the operator's terminal.
void appendMessage(std::string& out, std::string_view message) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : message) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') continue;
        if (c == '\r') {
            out += "\\r";
        } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
}

}  // namespace

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

std::string FormatLogLine(const LogBody& body, const std::string& time_text) {
    std::string line;
    line.reserve(64 + body.Message.size());
    line += "Installer | ";
    line += time_text;
    line += " | ";
    appendPadded(line, body.Level, 7);
    line += " | ";
    appendPadded(line, body.ServiceName, 25);
    line += " | ";
    appendMessage(line, body.Message);
    line += " \n";
    return line;
}

void PrintLog(const LogBody& body) {
    const std::string line = FormatLogLine(body, LocalTimeText(std::chrono::system_clock::now()));
    // The lock keeps long lines whole even where one write to a pipe would be split.
    static std::mutex stdout_mutex;
    std::lock_guard lock(stdout_mutex);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // logging never fails its caller
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace common
