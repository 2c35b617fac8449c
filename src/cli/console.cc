#include "cli/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace tarnu::cli {
namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Console::Console(int out_fd, int err_fd)
    : out_fd_(out_fd), err_fd_(err_fd), err_is_terminal_(::isatty(err_fd) == 1) {}

void Console::out(std::string_view text) {
  if (out_failed_) return;
  if (!write_all(out_fd_, text)) out_failed_ = true;
}

void Console::err(std::string_view text) {
  write_all(err_fd_, text);
}

std::size_t Console::err_columns() const {
  winsize size{};
  if (::ioctl(err_fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace tarnu::cli
