#pragma once
// The program's one diagnostic channel: a small text file in the app's data directory
// (logs/native-host.log, rotated above 1 MiB). Never writes to standard output or standard error.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu::log {

// Appends one line "{timestamp} [{pid}] {level} {message}\n". Levels used: "INFO", "ERROR", "DEBUG"
// ("DEBUG" only when debug_enabled()). Every failure is swallowed. Safe from any number of threads.
void log(std::string_view level, std::string_view message);

// Turns log() off for the rest of the process: no line, no file, no directory. For the modes that
// promise to change nothing (`doctor`). Safe from any thread.
void switch_off();

// Like log(), but the line, with the time of this call, is only kept: it is written just before the next
// line, or by flush(). For a line that must not delay the work right after it.
void log_later(std::string_view level, std::string_view message);

// Writes the line kept by log_later(), if any.
void flush();

// Whether "DEBUG" lines are written (TARNU_HOST_DEBUG is "1" or "true" in any letter case).
bool debug_enabled();

// The log file grows past this many bytes before the next line moves it to "native-host.log.1".
inline constexpr std::uintmax_t ROTATE_ABOVE = 1048576;

// One log file and its lock. log() uses the process's one instance, made on first use from the
// data directory and TARNU_HOST_DEBUG; tests make their own. write() is safe from any thread.
class LogState {
 public:
  // `path`: the log file (none switches logging off); `debug`: whether "DEBUG" lines are written.
  LogState(std::optional<std::filesystem::path> path, bool debug);
  // The same, with the path found by `find_path` when the first line goes to the file: a line kept
  // by write_later() does not look for the data directory.
  LogState(std::function<std::optional<std::filesystem::path>()> find_path, bool debug);

  // Creates the directories, rotates, appends the line and closes the file; failures skip the line.
  // A line kept by write_later() goes first.
  void write(std::string_view level, std::string_view message) noexcept;
  // Formats the line now and keeps it for the next write() or flush() (one line at most).
  void write_later(std::string_view level, std::string_view message) noexcept;
  void flush() noexcept;

  bool debug() const { return debug_; }
  // The log file (looked for now, if no line was written yet); none when logging is off.
  std::optional<std::filesystem::path> path();

 private:
  const std::optional<std::filesystem::path>& found_path();  // under the lock
  void append(const std::string& line);                      // under the lock

  std::function<std::optional<std::filesystem::path>()> find_path_;  // until the path is found
  std::optional<std::filesystem::path> path_;
  bool debug_;
  std::mutex mutex_;
  std::string kept_;  // a line from write_later() not yet written
};

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC for milliseconds since the Unix epoch; a negative time counts
// as 0. Pure.
std::string format_timestamp(std::int64_t epoch_milliseconds);

// Milliseconds since the Unix epoch of a wall-clock reading, for any time a 64-bit count of
// milliseconds holds (beyond that, the nearest one it does). Pure.
std::int64_t epoch_milliseconds(const timespec& time);

// One whole log line, line feed included; bytes of `level` or `message` that are not valid UTF-8
// are written as U+FFFD. Pure.
std::string format_line(std::int64_t epoch_milliseconds, long pid, std::string_view level,
                        std::string_view message);

// Whether a TARNU_HOST_DEBUG value (none when unset) turns "DEBUG" lines on: exactly "1", or "true"
// in any letter case.
bool debug_flag(const std::optional<std::string>& value);

}  // namespace tarnu::log
