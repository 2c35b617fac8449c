#pragma once
// A small HTTP/1.1 client for the app's local control interface: plain POSIX sockets to 127.0.0.1,
// no proxy, one deadline for the whole exchange, and idle connections kept for reuse.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu::control {

// Why an exchange failed. `PeerGone` and `Os` carry the errno and its text; the others carry our own
// description.
struct HttpError {
  enum class Kind {
    PeerGone,        // refused, reset, aborted, not connected or address not available: nobody
                     // answers there; `os_error` holds errno and `message` its text
    Os,              // any other operating-system error; `os_error` holds errno
    ConnectTimeout,  // the connect limit passed before the connection was made
    ConnectFailed,   // no connection could be made for another reason
    Timeout,         // the limit on the whole exchange passed
    BodyTooLarge,    // the reply's body is longer than the caller's limit; `status` holds its status
    Protocol,        // a malformed or truncated reply
  };
  Kind kind = Kind::Protocol;
  int os_error = 0;
  int status = 0;
  std::string message;
};

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
  std::string body;
};

struct HttpRequest {
  std::string_view method = "GET";
  std::uint16_t port = 0;
  std::string_view target = "/";                                       // path and query
  std::vector<std::pair<std::string_view, std::string_view>> headers;  // besides Host and Content-Length
  std::string_view body;
  std::chrono::milliseconds limit{20000};  // for the whole exchange, reading the body included
  std::size_t body_limit = 16 * 1024 * 1024;
};

// The client with its pool of idle connections. Safe from any number of threads: the pool's lock
// is held only to take or return a connection, never while talking.
class HttpAgent {
 public:
  static constexpr std::chrono::milliseconds CONNECT_LIMIT{600};
  static constexpr std::size_t MAX_IDLE_PER_HOST = 4;
  static constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;

  HttpAgent() = default;
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Sends one request to 127.0.0.1:`request.port` and reads the whole reply. Any status is a reply;
  // only transport failures, malformed replies and limits are errors.
  std::expected<HttpReply, HttpError> send(const HttpRequest& request);

  // Number of connections this agent has opened so far (for tests and measurements).
  std::size_t connections_opened() const;

 private:
  int take_idle(std::uint16_t port);
  void give_back(std::uint16_t port, int fd);

  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint16_t, int>> idle_;
  std::size_t opened_ = 0;
};

}  // namespace tarnu::control
