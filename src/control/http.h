#pragma once
// A small HTTP/1.1 client for the app's local control interface: plain POSIX sockets to 127.0.0.1,
// no proxy, one deadline for the whole exchange, and idle connections kept for reuse.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "control/app_error.h"  // OUT_OF_DESCRIPTORS_TEXT, the description of Kind::OutOfDescriptors
#include "control/http_reply.h"
#include "util/fd.h"

namespace tarnu::control {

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
  static constexpr std::size_t MAX_HEADER_BYTES = control::MAX_HEADER_BYTES;

  HttpAgent() = default;
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Sends one request to 127.0.0.1:`request.port` and reads the whole reply. Any status is a reply;
  // only transport failures, malformed replies and limits are errors. A request goes a second time
  // (on a fresh connection) only when writing it into an idle connection failed, so that the app
  // cannot have read it; once it is written whole it is never sent again.
  std::expected<HttpReply, HttpError> send(const HttpRequest& request);

  // Number of connections this agent has opened so far (for tests and measurements).
  std::size_t connections_opened() const;

 private:
  util::UniqueFd take_idle(std::uint16_t port);
  void give_back(std::uint16_t port, util::UniqueFd fd);

  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint16_t, util::UniqueFd>> idle_;
  std::size_t opened_ = 0;
};

}  // namespace tarnu::control
