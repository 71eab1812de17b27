#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runs/record.hpp"

namespace runs {

// A run in progress: its record and its output file, which readers follow as it grows.
class LiveRun {
  public:
    LiveRun(RunRecord record, std::string outputPath);

    const std::string& OutputPath() const { return outputPath_; }
    RunRecord Record() const;
    // The record's JSON as it is now, made once for each change.
    std::shared_ptr<const std::string> Json() const;

    // Counts output written to the file, so that a running run's record shows it so far.
    void CountOutput(std::string_view chunk);
    // Notes that some output could not be written to the file.
    void CutOutput();
    // Tells followers that the output file has grown or the run has ended.
    void Changed();
    // Calls wake, on the thread that changes the run, each time it changes, for as long as the
    // handle returned is held.
    std::shared_ptr<void> OnChange(std::function<void()> wake);
    // Waits until the change count passes seen or the timeout; returns the count now.
    std::uint64_t WaitChange(std::uint64_t seen, std::chrono::milliseconds timeout) const;
    std::uint64_t ChangeCount() const;

  private:
    friend class Journal;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::uint64_t changes_ = 0;
    std::vector<std::weak_ptr<std::function<void()>>> watchers_;
    EncodedRecord record_;
    std::string outputPath_;
};
}  // namespace runs
