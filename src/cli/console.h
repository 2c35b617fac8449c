#pragma once
// The client's one writer for standard output (results) and standard error (messages and the live
// progress line). Single-threaded, like the client.
#include <cstddef>
#include <string_view>

namespace tarnu::cli {

class Console {
 public:
  // Writes to the given file descriptors (1 and 2 in the program).
  Console(int out_fd, int err_fd);

  // Writes all of `text`. After a failed write to standard output (a closed pipe, a full disk) later
  // results are dropped and out_failed() tells it; the reason goes to standard error once (not for a
  // closed pipe). A failed message write is ignored.
  void out(std::string_view text);
  void err(std::string_view text);

  bool out_failed() const { return out_failed_; }
  // Whether standard error is a terminal, and its width in columns (80 when it cannot be told).
  bool err_is_terminal() const { return err_is_terminal_; }
  std::size_t err_columns() const;

 private:
  int out_fd_;
  int err_fd_;
  bool out_failed_ = false;
  bool err_is_terminal_;
};

}  // namespace tarnu::cli
