#pragma once
// A process's protocol channel on standard output, shared by every thread that answers: whole units
// (one frame, one line) only, one at a time, never left half written.
#include <functional>
#include <mutex>
#include <string_view>

namespace tarnu::util {

class LockedOutput {
 public:
  explicit LockedOutput(int fd) : fd_(fd) {}
  LockedOutput(const LockedOutput&) = delete;
  LockedOutput& operator=(const LockedOutput&) = delete;

  // Writes all of `unit` before another thread may write, waiting when the descriptor is non-blocking
  // and full. On failure, `on_failure` gets the errno while the lock is still held (so a log line about
  // it comes before any later unit); what was written stays written. Returns the errno, 0 on success.
  // Thread-safe.
  int write(std::string_view unit, const std::function<void(int error)>& on_failure = nullptr);

  // Ends the process at once with `status` while holding the lock: a unit being written is finished
  // and no thread still running can write another. Nothing is buffered, so nothing is lost.
  [[noreturn]] void end_process(int status);

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace tarnu::util
