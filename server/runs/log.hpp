#pragma once

#include <string>
#include <string_view>

namespace runs {

// How much a log line matters: the daemon's one level type, for every layer above this one.
enum class Level { Info, Error };

// The level's word in a log line.
constexpr const char* LevelText(Level level) {
    return level == Level::Error ? "ERROR" : "INFO";
}

// The daemon's log as the runs layer writes to it. The line format belongs to the application,
// which gives its own log at construction.
class Log {
  public:
    using Level = runs::Level;

    virtual ~Log() = default;
    // One log line of the service's name and the message, written whole.
    virtual void Write(std::string_view service, std::string message, Level level) const = 0;
    // The message as a log line keeps it: a long one is cut, with a marker, so that one
    // enormous piece of output cannot flood the log.
    virtual std::string Cut(std::string_view message) const = 0;
};

}  // namespace runs
