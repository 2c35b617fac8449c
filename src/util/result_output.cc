#include "util/result_output.h"

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "util/fd.h"
#include "util/system.h"

namespace tarnu::util {

std::string write_error_message(int error) {
  if (error == EPIPE) return {};
  return fmt::format("tarnu-native-host: write error: {}\n", errno_text(error));
}

bool write_result(std::string_view text, int out_fd, int err_fd) {
  auto written = write_all(out_fd, text);
  if (written) return true;
  if (std::string message = write_error_message(written.error()); !message.empty())
    (void)write_all(err_fd, message);
  return false;
}

}  // namespace tarnu::util
