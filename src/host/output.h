#pragma once
// The host's standard output, shared by every worker and the watcher: whole frames only, one at a time.
#include <mutex>

namespace tarnu::host {

class SharedOutput {
 public:
  explicit SharedOutput(int fd) : fd_(fd) {}
  SharedOutput(const SharedOutput&) = delete;
  SharedOutput& operator=(const SharedOutput&) = delete;

  // Holds the output for one frame's write (and a possible log line about it). Thread-safe.
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // The descriptor to write to; use it only while holding lock().
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace tarnu::host
