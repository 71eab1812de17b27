#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "runs/log.hpp"

namespace installer {

struct LogBody {
    std::chrono::system_clock::time_point Time{};  // carried, not printed
    std::string Hostname;                          // carried, not printed
    std::string ServiceName;
    std::string Message;
    std::string Level;
};

using runs::Level;
using runs::LevelText;

// A message longer than this is logged cut, with a marker that says how much was left out, so
// that one enormous line of script output cannot flood the log.
inline constexpr std::size_t kMaxLogMessageBytes = 64 << 10;

// The message as it is logged: whole up to kMaxLogMessageBytes, otherwise its head and the
// marker, within that size and never splitting a code point.
std::string CutLogMessage(std::string_view message);

// Writes one log line to standard output in a single write.
void PrintLog(const LogBody& body);

// The line PrintLog writes, line feed included, for the given local time text.
std::string FormatLogLine(const LogBody& body, const std::string& time_text);

// Local time as "2006-01-02 15:04:05".
std::string LocalTimeText(std::chrono::system_clock::time_point t);

// The daemon's log as the runs layer writes to it: PrintLog's lines.
class DaemonLog final : public runs::Log {
  public:
    void Write(std::string_view service, std::string message, Level level) const override;
    std::string Cut(std::string_view message) const override;
};

}  // namespace installer
