#include "protocol/frame.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/system.h"

namespace tarnu::protocol {
namespace {

enum class Fill { Full, EndBeforeFirstByte, EndAfterSomeBytes };

// Reads until `size` bytes are in `out`, repeating interrupted reads and continuing after short
// ones. Reports how far the input got when it ended first; a read error comes back as errno.
std::expected<Fill, int> read_full(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return done == 0 ? Fill::EndBeforeFirstByte : Fill::EndAfterSomeBytes;
    } else if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  return Fill::Full;
}

}  // namespace

std::string to_text(const FrameError& error) {
  switch (error.kind) {
    case FrameError::Io:
      return fmt::format("i/o error: {}", util::errno_text(error.error));
    case FrameError::TooLarge:
      return fmt::format("frame of {} bytes exceeds the limit", error.length);
    case FrameError::Truncated:
      break;
  }
  return "stream ended in the middle of a frame";
}

std::expected<std::optional<std::string>, FrameError> read_frame(int fd) {
  char prefix[4];
  auto got = read_full(fd, prefix, sizeof prefix);
  if (!got) return std::unexpected(FrameError{.kind = FrameError::Io, .error = got.error()});
  if (*got == Fill::EndBeforeFirstByte) return std::nullopt;
  if (*got == Fill::EndAfterSomeBytes) return std::unexpected(FrameError{.kind = FrameError::Truncated});

  std::uint32_t length;
  std::memcpy(&length, prefix, sizeof length);  // native byte order
  if (length > MAX_MESSAGE_BYTES) {
    return std::unexpected(FrameError{.kind = FrameError::TooLarge, .length = length});
  }

  std::string body;
  if (length == 0) return body;
  // One allocation of exactly `length` bytes, filled straight from the descriptor.
  body.resize(length);
  auto filled = read_full(fd, body.data(), body.size());
  if (!filled) return std::unexpected(FrameError{.kind = FrameError::Io, .error = filled.error()});
  if (*filled != Fill::Full) return std::unexpected(FrameError{.kind = FrameError::Truncated});
  return body;
}

std::expected<void, FrameError> write_frame(int fd, std::string_view body) {
  if (body.size() > MAX_REPLY_BYTES) {
    return std::unexpected(FrameError{.kind = FrameError::TooLarge, .length = body.size()});
  }
  // Prefix and body go out in one buffer so that a frame is one write on the pipe whenever the
  // pipe takes it whole. The descriptor is unbuffered: once this returns, the frame has left.
  std::string frame;
  frame.reserve(4 + body.size());
  auto length = static_cast<std::uint32_t>(body.size());
  frame.append(reinterpret_cast<const char*>(&length), sizeof length);  // native byte order
  frame.append(body);
  std::size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      return std::unexpected(FrameError{.kind = FrameError::Io, .error = errno});
    }
  }
  return {};
}

}  // namespace tarnu::protocol
