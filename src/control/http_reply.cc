#include "control/http_reply.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "util/text.h"

namespace tarnu::control {
namespace {

using Kind = HttpError::Kind;

HttpError protocol_failure(std::string message) {
  return HttpError{Kind::Protocol, 0, 0, std::move(message)};
}

HttpError body_too_large(std::size_t limit, int status) {
  HttpError e{Kind::BodyTooLarge, 0, 0, "reply body is longer than " + std::to_string(limit) + " bytes"};
  e.status = status;
  return e;
}

// Buffered reading of one reply.
class Reader {
 public:
  explicit Reader(ByteSource& source) : source_(source) {}

  bool has_leftover() const { return pos_ < buf_.size(); }

  // One line without its line ending ("\r\n" or "\n"); its bytes count against `budget`.
  std::expected<std::string, HttpError> line(std::size_t& budget, std::string_view what) {
    std::size_t scanned = 0;  // bytes after pos_ already searched
    for (;;) {
      auto nl = buf_.find('\n', pos_ + scanned);
      if (nl != std::string::npos) {
        std::size_t length = nl + 1 - pos_;
        if (length > budget) return std::unexpected(too_long(what));
        budget -= length;
        std::string text = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return text;
      }
      scanned = buf_.size() - pos_;
      if (scanned > budget) return std::unexpected(too_long(what));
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

 private:
  HttpError too_long(std::string_view what) const {
    return protocol_failure(std::string(what) + " of the reply is too long");
  }
  HttpError closed() const {
    return protocol_failure(received_any_ ? "connection closed before the reply ended"
                                          : "connection closed without a reply");
  }

  // Reads what comes next; 0 at the end of the stream. Bytes already consumed are dropped first, so
  // the buffer never holds more than one unfinished line (bounded by its budget) and one read.
  std::expected<std::size_t, HttpError> fill() {
    buf_.erase(0, pos_);
    pos_ = 0;
    auto got = source_.read_some(buf_);
    if (got && *got > 0) received_any_ = true;
    return got;
  }

  ByteSource& source_;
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
      return std::unexpected(protocol_failure("invalid chunk size in the reply"));
    }
    if (size == 0) break;
    if (size > limit - body.size()) return std::unexpected(body_too_large(limit, status));
    if (auto r = in.take(size, body); !r) return r;
    budget = 2;
    auto end_line = in.line(budget, "a chunk");
    if (!end_line) return std::unexpected(end_line.error());
    if (!end_line->empty()) return std::unexpected(protocol_failure("malformed chunk in the reply"));
  }
  std::size_t budget = MAX_HEADER_BYTES;
  for (;;) {
    auto trailer = in.line(budget, "the trailer section");
    if (!trailer) return std::unexpected(trailer.error());
    if (trailer->empty()) return {};
  }
}

// Hands over a string in pieces, then its end.
class StringSource final : public ByteSource {
 public:
  StringSource(std::string_view bytes, std::size_t piece)
      : rest_(bytes), piece_(std::max<std::size_t>(piece, 1)) {}
  std::expected<std::size_t, HttpError> read_some(std::string& out) override {
    const std::size_t n = std::min(piece_, rest_.size());
    out.append(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

}  // namespace

std::expected<ReplyRead, HttpError> read_reply(ByteSource& source, std::size_t body_limit) {
  Reader in(source);
  ReplyRead read;
  HttpReply& reply = read.reply;
  bool keep_alive = false;
  std::size_t budget = MAX_HEADER_BYTES;
  // Interim 1xx replies come before the real one and are skipped.
  for (;;) {
    auto status_line = in.line(budget, "the header section");
    if (!status_line) return std::unexpected(status_line.error());
    auto status = parse_status_line(*status_line);
    if (!status) return std::unexpected(protocol_failure("malformed status line in the reply"));
    reply.status = status->first;
    keep_alive = status->second;
    reply.headers.clear();
    for (;;) {
      auto line = in.line(budget, "the header section");
      if (!line) return std::unexpected(line.error());
      if (line->empty()) break;
      auto colon = line->find(':');
      if (colon == 0 || colon == std::string::npos || line->front() == ' ' || line->front() == '\t' ||
          line->find_first_of(" \t") < colon) {
        return std::unexpected(protocol_failure("malformed header line in the reply"));
      }
      reply.headers.emplace_back(util::ascii_lower(std::string_view(*line).substr(0, colon)),
                                 std::string(util::trim_ascii(std::string_view(*line).substr(colon + 1))));
    }
    if (reply.status == 101)
      return std::unexpected(protocol_failure("unexpected protocol switch in the reply"));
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
          return std::unexpected(protocol_failure("invalid Content-Length in the reply"));
        }
        length = v;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }

  const bool no_body = reply.status == 204 || reply.status == 304;
  std::expected<void, HttpError> body;
  if (no_body) {
  } else if (has_transfer_encoding) {
    // With a Transfer-Encoding the length is ignored, and the connection is not trusted afterwards
    // unless the encoding is plain chunked.
    if (length) keep_alive = false;
    if (chunked) {
      body = read_chunked(in, reply.body, body_limit, reply.status);
    } else {
      keep_alive = false;
      body = in.take_to_end(reply.body, body_limit, reply.status);
    }
  } else if (length) {
    if (*length > body_limit) return std::unexpected(body_too_large(body_limit, reply.status));
    body = in.take(*length, reply.body);
  } else {
    keep_alive = false;
    body = in.take_to_end(reply.body, body_limit, reply.status);
  }
  if (!body) return std::unexpected(std::move(body.error()));

  read.reusable = keep_alive && !in.has_leftover();
  return read;
}

std::expected<ReplyRead, HttpError> parse_reply(std::string_view stream, std::size_t body_limit,
                                                std::size_t piece) {
  StringSource source(stream, piece);
  return read_reply(source, body_limit);
}

}  // namespace tarnu::control
