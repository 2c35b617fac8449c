#include "control/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "util/system.h"

namespace tarnu::control {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = HttpError::Kind;

constexpr std::size_t READ_CHUNK = 16 * 1024;

// The one place where an errno value becomes an HttpError.
HttpError os_failure(int error) {
  switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case EADDRNOTAVAIL:
      return HttpError{Kind::PeerGone, error, 0, util::errno_text(error)};
    default:
      return HttpError{Kind::Os, error, 0, util::errno_text(error)};
  }
}

HttpError failure(Kind kind, std::string message) {
  return HttpError{kind, 0, 0, std::move(message)};
}

HttpError exchange_timeout() {
  return failure(Kind::Timeout, "the exchange took longer than its limit");
}

// Errors of connect() that mean "nobody answers there" keep their own text; the rest only say that
// no connection could be made.
HttpError connect_failure(int error) {
  HttpError e = os_failure(error);
  if (e.kind != Kind::PeerGone) return failure(Kind::ConnectFailed, "connection failed");
  // A reset, unlike a refusal, comes from a program that took the connection and dropped it at once:
  // the connection was made, before this side saw it complete.
  e.connected = error == ECONNRESET;
  return e;
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends just before it.
int remaining_ms(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Waits until `fd` is ready for `events`. False when the deadline passed first.
std::expected<bool, HttpError> wait_for(int fd, short events, Clock::time_point deadline) {
  auto ready = util::wait_ready(fd, events, remaining_ms(deadline));
  if (!ready) return std::unexpected(os_failure(ready.error()));
  return *ready;
}

std::expected<util::UniqueFd, HttpError> open_connection(std::uint16_t port, Clock::time_point deadline) {
  util::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) {
    // Out of descriptors the app may well be running: this is no reason to start it.
    if (util::is_out_of_descriptors(errno)) {
      return std::unexpected(
          HttpError{Kind::OutOfDescriptors, errno, 0, std::string(OUT_OF_DESCRIPTORS_TEXT)});
    }
    return std::unexpected(failure(Kind::ConnectFailed, "connection failed"));
  }
  int one = 1;
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return sock;
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(connect_failure(errno));

  auto connect_deadline = Clock::now() + HttpAgent::CONNECT_LIMIT;
  bool global_first = deadline < connect_deadline;
  auto ready = wait_for(sock.get(), POLLOUT, global_first ? deadline : connect_deadline);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) {
    return std::unexpected(global_first ? exchange_timeout()
                                        : failure(Kind::ConnectTimeout, "connect timed out"));
  }
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error != 0) return std::unexpected(connect_failure(error));
  return sock;
}

std::expected<void, HttpError> send_all(int fd, std::string_view head, std::string_view body,
                                        Clock::time_point deadline) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  int first = 0;
  while (first < 2) {
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = static_cast<std::size_t>(2 - first);
    ssize_t n = util::retry_on_eintr([&] { return ::sendmsg(fd, &msg, MSG_NOSIGNAL); });
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_failure(errno));
      auto ready = wait_for(fd, POLLOUT, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected(exchange_timeout());
      continue;
    }
    auto left = static_cast<std::size_t>(n);
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return {};
}

// The reply's bytes as they arrive on the socket, under the exchange's deadline.
class SocketSource final : public ByteSource {
 public:
  SocketSource(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  std::expected<std::size_t, HttpError> read_some(std::string& out) override {
    // Right after the request the reply has rarely arrived: wait before the first read instead of
    // spending a read on EAGAIN.
    if (first_) {
      first_ = false;
      if (auto r = wait(); !r) return std::unexpected(std::move(r.error()));
    }
    char chunk[READ_CHUNK];
    for (;;) {
      ssize_t n = util::retry_on_eintr([&] { return ::recv(fd_, chunk, sizeof chunk, 0); });
      if (n >= 0) {
        out.append(chunk, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_failure(errno));
      if (auto r = wait(); !r) return std::unexpected(std::move(r.error()));
    }
  }

 private:
  std::expected<void, HttpError> wait() {
    auto ready = wait_for(fd_, POLLIN, deadline_);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(exchange_timeout());
    return {};
  }

  int fd_;
  Clock::time_point deadline_;
  bool first_ = true;
};

struct Exchange {
  std::expected<HttpReply, HttpError> result;
  bool reusable = false;  // the reply ended cleanly and the connection may carry another
};

Exchange run_exchange(int fd, const HttpRequest& request, std::string_view head, Clock::time_point deadline) {
  if (auto sent = send_all(fd, head, request.body, deadline); !sent) {
    sent.error().connected = true;
    return {std::unexpected(std::move(sent.error())), false};
  }
  SocketSource source(fd, deadline);
  auto read = read_reply(source, request.body_limit);
  if (!read) {
    read.error().request_sent = true;
    read.error().connected = true;
    return {std::unexpected(std::move(read.error())), false};
  }
  return {std::move(read->reply), read->reusable};
}

std::string request_head(const HttpRequest& request) {
  std::string head;
  head.reserve(256);
  head.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\n");
  head.append("Host: 127.0.0.1:").append(std::to_string(request.port)).append("\r\n");
  for (const auto& [name, value] : request.headers) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

}  // namespace

std::size_t HttpAgent::connections_opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

util::UniqueFd HttpAgent::take_idle(std::uint16_t port) {
  for (;;) {
    util::UniqueFd fd;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& e) { return e.first == port; });
      if (it == idle_.rend()) return {};
      fd = std::move(it->second);
      idle_.erase(std::next(it).base());
    }
    // An idle connection has nothing to read: anything readable means the app closed it (or sent
    // bytes nobody asked for), so it is dropped.
    if (auto readable = util::wait_ready(fd.get(), POLLIN, 0); readable && !*readable) return fd;
  }
}

void HttpAgent::give_back(std::uint16_t port, util::UniqueFd fd) {
  std::lock_guard lock(mutex_);
  auto same = std::count_if(idle_.begin(), idle_.end(), [&](const auto& e) { return e.first == port; });
  if (static_cast<std::size_t>(same) < MAX_IDLE_PER_HOST) idle_.emplace_back(port, std::move(fd));
}

std::expected<HttpReply, HttpError> HttpAgent::send(const HttpRequest& request) {
  const auto deadline = Clock::now() + request.limit;
  const std::string head = request_head(request);

  if (util::UniqueFd fd = take_idle(request.port)) {
    Exchange ex = run_exchange(fd.get(), request, head, deadline);
    if (ex.result) {
      if (ex.reusable) give_back(request.port, std::move(fd));
      return std::move(ex.result);
    }
    // The app may close an idle connection just as we reuse it. A request that could not be
    // written whole cannot have been read, so it goes once more on a fresh connection; one that was
    // written may have been acted on (an "add" would make two downloads), so it never goes again.
    const HttpError& e = ex.result.error();
    if (e.request_sent || e.kind == Kind::Timeout) return std::move(ex.result);
  }

  auto fd = open_connection(request.port, deadline);
  if (!fd) return std::unexpected(fd.error());
  {
    std::lock_guard lock(mutex_);
    ++opened_;
  }
  Exchange ex = run_exchange(fd->get(), request, head, deadline);
  if (ex.result && ex.reusable) give_back(request.port, std::move(*fd));
  return std::move(ex.result);
}

}  // namespace tarnu::control
