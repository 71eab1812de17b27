#include "installer/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include "platform/sys/fd.hpp"
#include "platform/text/local_time.hpp"
#include "platform/text/utf8.hpp"

namespace installer {
namespace {

// Right-aligns s in width code points, never cutting a longer value.
void appendPadded(std::string& out, const std::string& s, std::size_t width) {
    const std::size_t n = platform::RuneCount(s);
    if (n < width) out.append(width - n, ' ');
    out += s;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

// Code points that a terminal obeys (C1 controls) or that make a line read differently than it
// is (bidirectional overrides and isolates).
bool isHostileRune(char32_t c) {
    return (c >= 0x80 && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Line feeds are dropped; other controls, hostile code points and bytes that are not UTF-8 are
// written as visible escapes, so that a value that reaches a message can neither forge a line
// nor drive the operator's terminal nor disguise itself.
void appendMessage(std::string& out, std::string_view message) {
    while (!message.empty()) {
        const auto u = static_cast<unsigned char>(message.front());
        if (u >= 0x80) {
            const platform::Rune r = platform::DecodeRune(message);
            if (r.value == platform::kInvalidRune && r.size == 1) {
                appendHexByte(out, u);
            } else if (isHostileRune(r.value)) {
                out += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r.value >> shift) & 15];
            } else {
                out.append(message.substr(0, r.size));
            }
            message.remove_prefix(r.size);
            continue;
        }
        if (u == '\r') {
            out += "\\r";
        } else if ((u < 0x20 && u != '\t' && u != '\n') || u == 0x7f) {
            appendHexByte(out, u);
        } else if (u != '\n') {
            out += static_cast<char>(u);
        }
        message.remove_prefix(1);
    }
}

}  // namespace

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
    return platform::FormatLocalTime(t, "%Y-%m-%d %H:%M:%S");
}

std::string CutLogMessage(std::string_view message) {
    if (message.size() <= kMaxLogMessageBytes) return std::string(message);
    // Room for the marker, so that a cut message is never cut again.
    constexpr std::size_t kMarkerRoom = 64;
    const std::size_t keep = platform::RuneBoundary(message, kMaxLogMessageBytes - kMarkerRoom);
    std::string out(message.substr(0, keep));
    out += "... [" + std::to_string(message.size() - keep) + " bytes cut]";
    return out;
}

std::string FormatLogLine(const LogBody& body, const std::string& time_text) {
    const bool cut = body.Message.size() > kMaxLogMessageBytes;
    const std::string message = cut ? CutLogMessage(body.Message) : std::string();
    const std::string_view shown = cut ? std::string_view(message) : body.Message;
    std::string line;
    line.reserve(64 + shown.size());
    line += "Installer | ";
    line += time_text;
    line += " | ";
    appendPadded(line, body.Level, 7);
    line += " | ";
    appendPadded(line, body.ServiceName, 25);
    line += " | ";
    appendMessage(line, shown);
    line += " \n";
    return line;
}

void PrintLog(const LogBody& body) {
    const std::string line = FormatLogLine(body, LocalTimeText(std::chrono::system_clock::now()));
    // The lock keeps long lines whole even where one write to a pipe would be split.
    static std::mutex stdout_mutex;
    std::lock_guard lock(stdout_mutex);
    // Logging never fails its caller.
    static_cast<void>(platform::WriteAll(STDOUT_FILENO, line));
}

void DaemonLog::Write(std::string_view service, std::string message, Level level) const {
    PrintLog({.ServiceName = std::string(service),
              .Message = std::move(message),
              .Level = LevelText(level)});
}

std::string DaemonLog::Cut(std::string_view message) const {
    return CutLogMessage(message);
}

}  // namespace installer
