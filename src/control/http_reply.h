#pragma once
// Reading one HTTP/1.x reply from a stream of bytes: the status line, the header section, interim 1xx
// replies, and the body by Content-Length, in chunks or up to the end of the stream. It knows nothing
// of sockets: the agent hands it bytes as they arrive, and tests hand it a string.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu::control {

// Why an exchange failed. `PeerGone` and `Os` carry the errno and its text; the others carry our own
// description.
struct HttpError {
  enum class Kind {
    PeerGone,          // refused, reset, aborted, not connected or address not available: nobody
                       // answers there; `os_error` holds errno and `message` its text
    Os,                // any other operating-system error; `os_error` holds errno
    ConnectTimeout,    // the connect limit passed before the connection was made
    ConnectFailed,     // no connection could be made for another reason
    OutOfDescriptors,  // this process (or the system) has no file descriptor left for a socket
    Timeout,           // the limit on the whole exchange passed
    BodyTooLarge,      // the reply's body is longer than the caller's limit; `status` holds its status
    Protocol,          // a malformed or truncated reply
  };
  Kind kind = Kind::Protocol;
  int os_error = 0;
  int status = 0;
  std::string message;
  // The whole request had been written when the exchange failed: the app may have read it and acted
  // on it, so it must not be sent again.
  bool request_sent = false;
  // A connection was made before the exchange failed: a program holds the port, whatever it did next.
  bool connected = false;
};

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
  std::string body;
};

// The longest header section (status line and headers of all interim replies included) and the longest
// chunk-size line a reply may have.
inline constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_CHUNK_LINE = 4096;

// Where the bytes of a reply come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Appends the next bytes of the stream to `out` and returns how many (at least one), or 0 at its end.
  virtual std::expected<std::size_t, HttpError> read_some(std::string& out) = 0;
};

struct ReplyRead {
  HttpReply reply;
  // The reply ended cleanly, no byte after it had arrived, and its version and headers let the
  // connection carry another request.
  bool reusable = false;
};

// Reads one reply from `source`, skipping interim 1xx replies; a body longer than `body_limit` is a
// BodyTooLarge error, and a malformed or truncated reply a Protocol error.
std::expected<ReplyRead, HttpError> read_reply(ByteSource& source, std::size_t body_limit);

// The same from bytes in memory: `stream` is everything the peer sent before it closed, handed over in
// pieces of at most `piece` bytes (at least 1). Any bytes at all are safe to give it. Thread-safe.
std::expected<ReplyRead, HttpError> parse_reply(std::string_view stream, std::size_t body_limit,
                                                std::size_t piece = std::numeric_limits<std::size_t>::max());

}  // namespace tarnu::control
