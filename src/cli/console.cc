#include "cli/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "util/fd.h"
#include "util/result_output.h"

namespace tarnu::cli {

Console::Console(int out_fd, int err_fd)
    : out_fd_(out_fd), err_fd_(err_fd), err_is_terminal_(::isatty(err_fd) == 1) {}

void Console::out(std::string_view text) {
  if (out_failed_) return;
  if (!util::write_result(text, out_fd_, err_fd_)) out_failed_ = true;
}

void Console::err(std::string_view text) {
  (void)util::write_all(err_fd_, text);
}

std::size_t Console::err_columns() const {
  winsize size{};
  if (::ioctl(err_fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace tarnu::cli
