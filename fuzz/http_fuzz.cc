// The app's HTTP replies, as bytes, through the reply parser. The first two bytes choose the body
// limit and the size of the pieces the bytes arrive in; the rest is everything the peer sent before it
// closed. Properties checked:
// - a reply that is read has a final status (200 to 999) and a body no longer than the limit;
// - a failure is a Protocol or BodyTooLarge error (nothing else can happen without a socket), never
//   marked as a request that was sent, and a BodyTooLarge error names the reply's status;
// - what is read does not depend on how the bytes were cut: whole, in the chosen pieces and byte by
//   byte give the same status, headers, body, or the same error and message;
// - header names come out in lower case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/http_reply.h"
#include "support.h"

using namespace tarnu;
using control::HttpError;

namespace {

std::string describe(const std::expected<control::ReplyRead, HttpError>& r) {
  if (!r) return "error " + std::to_string(static_cast<int>(r.error().kind)) + ": " + r.error().message;
  std::string text = "status " + std::to_string(r->reply.status) + "\n";
  for (const auto& [name, value] : r->reply.headers) text += name + ": " + value + "\n";
  return text + "\n" + r->reply.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Limits from 0 to 4 KiB, and pieces from 1 to 256 bytes.
  const std::size_t body_limit = static_cast<std::size_t>(data[0]) * 16;
  const std::size_t piece = static_cast<std::size_t>(data[1]) + 1;
  const std::string_view stream = fuzz::as_text(data + 2, size - 2);

  const auto whole = control::parse_reply(stream, body_limit);
  if (whole) {
    const auto& reply = whole->reply;
    fuzz::check(reply.status >= 200 && reply.status <= 999, "a reply read has a final status",
                std::to_string(reply.status));
    fuzz::check(reply.body.size() <= body_limit, "a body read is within the limit");
    for (const auto& [name, value] : reply.headers) {
      for (char c : name) fuzz::check(!(c >= 'A' && c <= 'Z'), "header names are in lower case", name);
    }
  } else {
    const HttpError& e = whole.error();
    fuzz::check(e.kind == HttpError::Kind::Protocol || e.kind == HttpError::Kind::BodyTooLarge,
                "bytes alone fail only as a protocol error or a body too large", e.message);
    fuzz::check(!e.request_sent, "a parse failure is never taken for a sent request");
    fuzz::check(e.kind != HttpError::Kind::BodyTooLarge || (e.status >= 200 && e.status <= 999),
                "a body too large names its reply's status");
    fuzz::check(!e.message.empty(), "a failure says what went wrong");
  }
  const std::string expected = describe(whole);
  fuzz::check(describe(control::parse_reply(stream, body_limit, piece)) == expected,
              "the same reply whatever the pieces", expected);
  if (stream.size() <= 512) {
    fuzz::check(describe(control::parse_reply(stream, body_limit, 1)) == expected,
                "the same reply byte by byte", expected);
  }
  return 0;
}
