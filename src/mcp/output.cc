#include "mcp/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/writer.h"

namespace tarnu::mcp {
namespace {

// Writes all of `bytes` to `fd`, going on after short writes and interruptions, and waiting when the
// descriptor was left non-blocking by whoever started us. False on any other failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

void McpOutput::write(const json::Value& reply) {
  // The text is made before the lock is taken: other writers wait only for the bytes to go out.
  std::string line = json::write(reply, json::Layout::Compact);
  line.push_back('\n');
  std::lock_guard guard(lock_);
  write_all(fd_, line);  // a reader that went away is no reason to stop; later lines may still go out
}

void McpOutput::end_process(int status) {
  lock_.lock();  // never released: the process ends here
  std::_Exit(status);
}

}  // namespace tarnu::mcp
