#pragma once
// File descriptors: an owning handle and the few loops every caller needs (whole writes, full reads,
// bounded reads of regular files), with interruptions and non-blocking descriptors handled once.
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tarnu::util {

// Owns one descriptor and closes it when it goes; -1 means none. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now and reports the errno of a failed close (EINTR counts as closed). 0 on success.
  int close();

 private:
  int fd_ = -1;
};

// The two ends of a pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A new pipe whose ends have `flags` (O_CLOEXEC, O_NONBLOCK), or the errno of the failure.
std::expected<Pipe, int> pipe(int flags = O_CLOEXEC);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), at most `timeout_ms` milliseconds (-1:
// no limit), going on after interruptions. Whether it became ready (hang-ups and errors count as
// ready: the next read or write tells), or the errno of a failed poll.
std::expected<bool, int> wait_ready(int fd, short events, int timeout_ms = -1);

// While one lives on a thread, every wait_ready on that thread also watches `fd` for input: the first
// time input is there (or its writer has gone), `on_input` runs, once, and the wait goes on for what it
// was waiting for. A thread that reads a stream and, while it waits for something else, must not keep
// newer input waiting, hands the reading on from `on_input`. Only the innermost watch of a thread counts.
class InputWatch {
 public:
  InputWatch(int fd, std::function<void()> on_input);
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;
  ~InputWatch();

  // Runs the calling thread's watch now, if it has one that has not run: for a wait that does not go
  // through wait_ready (a lock, a pause, another process).
  static void trigger();

 private:
  friend std::expected<bool, int> wait_ready(int, short, int);
  int fd_;
  std::function<void()> on_input_;
  InputWatch* outer_;
};

// Calls `call` until it fails with something other than EINTR; returns its last result.
template <typename Call>
auto retry_on_eintr(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Writes all of `bytes`, going on after short writes and interruptions, and waiting until the
// descriptor takes more when it is non-blocking. The errno of any other failure. Thread-safe as far as
// the descriptor is: callers that share one serialise their writes.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// Reads until `size` bytes are in `out` or the input ends, going on after short reads and
// interruptions, and waiting when the descriptor is non-blocking. Returns how many bytes were read
// (fewer than `size` only at the end of input), or the errno of a failed read.
std::expected<std::size_t, int> read_full(int fd, char* out, std::size_t size);

enum class FileError {
  Missing,     // there is no such file
  NotRegular,  // a directory, pipe, device or socket: reading it could block or never end
  TooLarge,    // more than the bound
  Io,          // anything else (permissions, a failed read)
};

// The whole content of the regular file at `path`, when it holds at most `max_bytes`. The file is
// opened without following into a blocking open (O_NONBLOCK) and checked after opening, so a pipe or
// a device planted under that name is refused without a wait. Thread-safe.
std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes);

// The same for a file already open for reading (as above, O_NONBLOCK): NotRegular unless it is a
// regular file.
std::expected<std::string, FileError> read_regular_fd(int fd, std::size_t max_bytes);

}  // namespace tarnu::util
