#include "control/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "util/system.h"
#include "util/text.h"

namespace tarnu::control {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = HttpError::Kind;

constexpr std::size_t READ_CHUNK = 16 * 1024;
constexpr std::size_t MAX_CHUNK_LINE = 4096;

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
  return e.kind == Kind::PeerGone ? e : failure(Kind::ConnectFailed, "connection failed");
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { close_fd(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Milliseconds left until `deadline`, rounded up so that a wait never ends just before it.
int remaining_ms(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Waits until `fd` is ready for `events`. False when the deadline passed first.
std::expected<bool, HttpError> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = remaining_ms(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return std::unexpected(os_failure(errno));
  }
}

std::expected<int, HttpError> open_connection(std::uint16_t port, Clock::time_point deadline) {
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::unexpected(failure(Kind::ConnectFailed, "connection failed"));
  int one = 1;
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    return sock.release();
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
  return sock.release();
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
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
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

// Buffered reading of one reply under the exchange's deadline.
class Reader {
 public:
  Reader(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  bool received_any() const { return received_any_; }
  bool has_leftover() const { return pos_ < buf_.size(); }

  // One line without its line ending ("\r\n" or "\n"); its bytes count against `budget`.
  std::expected<std::string, HttpError> line(std::size_t& budget, std::string_view what) {
    std::size_t scanned = pos_;
    for (;;) {
      auto nl = buf_.find('\n', scanned);
      if (nl != std::string::npos) {
        std::size_t length = nl + 1 - pos_;
        if (length > budget) return std::unexpected(too_long(what));
        budget -= length;
        std::string text = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return text;
      }
      if (buf_.size() - pos_ > budget) return std::unexpected(too_long(what));
      scanned = buf_.size();
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(closed());
    }
  }

  // Appends exactly `count` bytes to `out`.
  std::expected<void, HttpError> take(std::size_t count, std::string& out) {
    while (buf_.size() - pos_ < count) {
      std::size_t have = buf_.size() - pos_;
      out.append(buf_, pos_, have);
      count -= have;
      pos_ = buf_.size();
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(closed());
    }
    out.append(buf_, pos_, count);
    pos_ += count;
    return {};
  }

  // Appends everything up to the end of the stream; fails once more than `limit` bytes are in `out`.
  std::expected<void, HttpError> take_to_end(std::string& out, std::size_t limit, int status) {
    for (;;) {
      out.append(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      if (out.size() > limit) return std::unexpected(body_too_large(limit, status));
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return {};
    }
  }

  static HttpError body_too_large(std::size_t limit, int status) {
    HttpError e = failure(Kind::BodyTooLarge, fmt_limit(limit));
    e.status = status;
    return e;
  }

 private:
  static std::string fmt_limit(std::size_t limit) {
    return "reply body is longer than " + std::to_string(limit) + " bytes";
  }
  HttpError too_long(std::string_view what) const {
    return failure(Kind::Protocol, std::string(what) + " of the reply is too long");
  }
  HttpError closed() const {
    return failure(Kind::Protocol, received_any_ ? "connection closed before the reply ended"
                                                 : "connection closed without a reply");
  }

  // Reads what has arrived, waiting for it until the deadline. 0 at the end of the stream.
  std::expected<std::size_t, HttpError> fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    for (;;) {
      std::size_t old = buf_.size();
      buf_.resize(old + READ_CHUNK);
      ssize_t n = ::recv(fd_, buf_.data() + old, READ_CHUNK, 0);
      buf_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        received_any_ = true;
        return static_cast<std::size_t>(n);
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_failure(errno));
      auto ready = wait_for(fd_, POLLIN, deadline_);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected(exchange_timeout());
    }
  }

  int fd_;
  Clock::time_point deadline_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool received_any_ = false;
};

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = util::trim_ascii(list.substr(0, comma));
    if (util::ascii_lower(item) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  text = util::trim_ascii(text);
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "HTTP/1.x NNN reason": the status and whether the version keeps connections open by default.
std::optional<std::pair<int, bool>> parse_status_line(std::string_view line) {
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return std::nullopt;
  char minor = line[7];
  if (minor < '0' || minor > '9') return std::nullopt;
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100 || (line.size() > 12 && line[12] != ' ')) return std::nullopt;
  return std::pair{status, minor != '0'};
}

struct Exchange {
  std::expected<HttpReply, HttpError> result;
  bool reusable = false;  // the reply ended cleanly and the connection may carry another
  bool nothing_received = true;
};

std::expected<void, HttpError> read_chunked(Reader& in, std::string& body, std::size_t limit, int status) {
  for (;;) {
    std::size_t budget = MAX_CHUNK_LINE;
    auto line = in.line(budget, "a chunk header");
    if (!line) return std::unexpected(line.error());
    std::string_view size_text = *line;
    size_text = util::trim_ascii(size_text.substr(0, size_text.find(';')));
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || size_text.size() > 15 || ec != std::errc() ||
        end != size_text.data() + size_text.size()) {
      return std::unexpected(failure(Kind::Protocol, "invalid chunk size in the reply"));
    }
    if (size == 0) break;
    if (size > limit - body.size()) return std::unexpected(Reader::body_too_large(limit, status));
    if (auto r = in.take(size, body); !r) return r;
    budget = 2;
    auto end_line = in.line(budget, "a chunk");
    if (!end_line) return std::unexpected(end_line.error());
    if (!end_line->empty()) return std::unexpected(failure(Kind::Protocol, "malformed chunk in the reply"));
  }
  std::size_t budget = HttpAgent::MAX_HEADER_BYTES;
  for (;;) {
    auto trailer = in.line(budget, "the trailer section");
    if (!trailer) return std::unexpected(trailer.error());
    if (trailer->empty()) return {};
  }
}

Exchange run_exchange(int fd, const HttpRequest& request, std::string_view head, Clock::time_point deadline) {
  Exchange ex{std::unexpected(HttpError{}), false, true};
  auto fail = [&](HttpError e) {
    ex.result = std::unexpected(std::move(e));
    return std::move(ex);
  };
  if (auto sent = send_all(fd, head, request.body, deadline); !sent) return fail(sent.error());

  Reader in(fd, deadline);
  HttpReply reply;
  bool keep_alive = false;
  std::size_t budget = HttpAgent::MAX_HEADER_BYTES;
  // Interim 1xx replies come before the real one and are skipped.
  for (;;) {
    auto status_line = in.line(budget, "the header section");
    ex.nothing_received = !in.received_any();
    if (!status_line) return fail(status_line.error());
    auto status = parse_status_line(*status_line);
    if (!status) return fail(failure(Kind::Protocol, "malformed status line in the reply"));
    reply.status = status->first;
    keep_alive = status->second;
    reply.headers.clear();
    for (;;) {
      auto line = in.line(budget, "the header section");
      if (!line) return fail(line.error());
      if (line->empty()) break;
      auto colon = line->find(':');
      if (colon == 0 || colon == std::string::npos || line->front() == ' ' || line->front() == '\t' ||
          line->find_first_of(" \t") < colon) {
        return fail(failure(Kind::Protocol, "malformed header line in the reply"));
      }
      reply.headers.emplace_back(util::ascii_lower(std::string_view(*line).substr(0, colon)),
                                 std::string(util::trim_ascii(std::string_view(*line).substr(colon + 1))));
    }
    if (reply.status == 101) return fail(failure(Kind::Protocol, "unexpected protocol switch in the reply"));
    if (reply.status >= 200) break;
  }

  std::optional<std::uint64_t> length;
  bool chunked = false, has_transfer_encoding = false;
  for (const auto& [name, value] : reply.headers) {
    if (name == "connection") {
      if (has_token(value, "close")) keep_alive = false;
    } else if (name == "transfer-encoding") {
      has_transfer_encoding = true;
      auto last =
          std::string_view(value).substr(value.rfind(',') == std::string::npos ? 0 : value.rfind(',') + 1);
      chunked = util::ascii_lower(util::trim_ascii(last)) == "chunked";
    } else if (name == "content-length") {
      // A list of equal values is one length; anything else is a malformed reply.
      std::string_view rest = value;
      while (true) {
        auto comma = rest.find(',');
        auto v = parse_decimal(rest.substr(0, comma));
        if (!v || (length && *length != *v)) {
          return fail(failure(Kind::Protocol, "invalid Content-Length in the reply"));
        }
        length = v;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }

  const std::size_t limit = request.body_limit;
  bool no_body = reply.status == 204 || reply.status == 304;
  if (no_body) {
  } else if (has_transfer_encoding) {
    // With a Transfer-Encoding the length is ignored, and the connection is not trusted afterwards
    // unless the encoding is plain chunked.
    if (length) keep_alive = false;
    if (chunked) {
      if (auto r = read_chunked(in, reply.body, limit, reply.status); !r) return fail(r.error());
    } else {
      keep_alive = false;
      if (auto r = in.take_to_end(reply.body, limit, reply.status); !r) return fail(r.error());
    }
  } else if (length) {
    if (*length > limit) return fail(Reader::body_too_large(limit, reply.status));
    if (auto r = in.take(*length, reply.body); !r) return fail(r.error());
  } else {
    keep_alive = false;
    if (auto r = in.take_to_end(reply.body, limit, reply.status); !r) return fail(r.error());
  }

  ex.reusable = keep_alive && !in.has_leftover();
  ex.result = std::move(reply);
  return ex;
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

HttpAgent::~HttpAgent() {
  for (auto& [port, fd] : idle_) close_fd(fd);
}

std::size_t HttpAgent::connections_opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

int HttpAgent::take_idle(std::uint16_t port) {
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& e) { return e.first == port; });
      if (it == idle_.rend()) return -1;
      fd = it->second;
      idle_.erase(std::next(it).base());
    }
    // An idle connection has nothing to read: anything readable means the app closed it (or sent
    // bytes nobody asked for), so it is dropped.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return fd;
    close_fd(fd);
  }
}

void HttpAgent::give_back(std::uint16_t port, int fd) {
  {
    std::lock_guard lock(mutex_);
    auto same = std::count_if(idle_.begin(), idle_.end(), [&](const auto& e) { return e.first == port; });
    if (static_cast<std::size_t>(same) < MAX_IDLE_PER_HOST) {
      idle_.emplace_back(port, fd);
      return;
    }
  }
  close_fd(fd);
}

std::expected<HttpReply, HttpError> HttpAgent::send(const HttpRequest& request) {
  const auto deadline = Clock::now() + request.limit;
  const std::string head = request_head(request);

  if (int fd = take_idle(request.port); fd >= 0) {
    Exchange ex = run_exchange(fd, request, head, deadline);
    if (ex.result) {
      if (ex.reusable) {
        give_back(request.port, fd);
      } else {
        close_fd(fd);
      }
      return std::move(ex.result);
    }
    close_fd(fd);
    // The app may close an idle connection just as we reuse it. Before any reply byte the request
    // cannot have been answered, so it goes once more on a fresh connection; after one, never.
    auto kind = ex.result.error().kind;
    if (!ex.nothing_received || (kind != Kind::PeerGone && kind != Kind::Os && kind != Kind::Protocol))
      return std::move(ex.result);
  }

  auto fd = open_connection(request.port, deadline);
  if (!fd) return std::unexpected(fd.error());
  {
    std::lock_guard lock(mutex_);
    ++opened_;
  }
  Exchange ex = run_exchange(*fd, request, head, deadline);
  if (ex.result && ex.reusable) {
    give_back(request.port, *fd);
  } else {
    close_fd(*fd);
  }
  return std::move(ex.result);
}

}  // namespace tarnu::control
