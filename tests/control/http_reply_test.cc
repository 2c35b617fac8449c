#include "control/http_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnu::control {
namespace {

using Kind = HttpError::Kind;

constexpr std::size_t BIG = 16 * 1024 * 1024;

struct Case {
  const char* name;
  std::string bytes;  // everything the peer sends before it closes
  std::size_t body_limit;
  int status;  // expected status, or 0 when an error is expected
  std::string body;
  bool reusable;
  Kind kind;            // expected error kind
  std::string message;  // expected error message
};

Case reply(const char* name, std::string bytes, int status, std::string body, bool reusable,
           std::size_t limit = BIG) {
  return {name, std::move(bytes), limit, status, std::move(body), reusable, {}, ""};
}
Case error(const char* name, std::string bytes, Kind kind, std::string message, std::size_t limit = BIG) {
  return {name, std::move(bytes), limit, 0, "", false, kind, std::move(message)};
}

TEST(ParseReply, ReadsEveryFormAndRefusesMalformedBytesWhereverThePiecesBreak) {
  const std::string long_header = "X-Filler: " + std::string(70 * 1024, 'a') + "\r\n";
  std::string many_interim;
  for (int i = 0; i < 4000; ++i) many_interim += "HTTP/1.1 100 Continue\r\n\r\n";
  const Case cases[] = {
      // Bodies by length, in chunks, to the end; interim replies; what may be reused.
      reply("length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true),
      reply("equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", 200, "ok", true),
      reply(
          "chunked",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\nA\r\n world!!!!\r\n0\r\nT: "
          "1\r\n\r\n",
          200, "hello world!!!!", true),
      reply("to close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", 200, "until the end", false),
      reply("HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", 200, "x", false),
      reply("connection close",
            "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 0\r\n\r\n", 200, "", false),
      reply("bytes after the reply", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1 200", 200, "x",
            false),
      reply("length beside chunked",
            "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
            200, "x", false),
      reply("other encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzz", 200, "zz", false),
      reply("interim replies",
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Hints\r\nLink: x\r\n\r\nHTTP/1.1 201 C\r\n\r\n", 201,
            "", false),
      reply("no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true),
      reply("not modified with a length", "HTTP/1.1 304 X\r\nContent-Length: 10\r\n\r\n", 304, "", true),
      reply("bare line feeds", "HTTP/1.1 404 Not Found\nContent-Length: 1\n\nx", 404, "x", true),
      reply("no reason", "HTTP/1.1 500\r\nContent-Length: 0\r\n\r\n", 500, "", true),
      reply("body at the limit", "HTTP/1.1 200 OK\r\n\r\n12345", 200, "12345", false, 5),
      reply("chunked at the limit",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "hello",
            true, 5),
      reply("length at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true,
            5),
      reply("eighteen digits", "HTTP/1.1 200 OK\r\nContent-Length: 000000000000000003\r\n\r\nabc", 200, "abc",
            true),
      reply("fifteen hex digits",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n000000000000003\r\nabc\r\n0\r\n\r\n", 200,
            "abc", true),

      // Truncated replies.
      error("nothing", "", Kind::Protocol, "connection closed without a reply"),
      error("truncated status line", "HTTP/1.1 20", Kind::Protocol,
            "connection closed before the reply ended"),
      error("truncated headers", "HTTP/1.1 200 OK\r\nContent-Le", Kind::Protocol,
            "connection closed before the reply ended"),
      error("truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Kind::Protocol,
            "connection closed before the reply ended"),
      error("truncated chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", Kind::Protocol,
            "connection closed before the reply ended"),
      error("no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n",
            Kind::Protocol, "connection closed before the reply ended"),
      error("only interim", "HTTP/1.1 100 Continue\r\n\r\n", Kind::Protocol,
            "connection closed before the reply ended"),

      // Malformed status lines and headers.
      error("not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", Kind::Protocol, "malformed status line in the reply"),
      error("HTTP/2", "HTTP/2 200 OK\r\n\r\n", Kind::Protocol, "malformed status line in the reply"),
      error("letter for the minor version", "HTTP/1.x 200 OK\r\n\r\n", Kind::Protocol,
            "malformed status line in the reply"),
      error("letters in the status", "HTTP/1.1 2x0 OK\r\n\r\n", Kind::Protocol,
            "malformed status line in the reply"),
      error("status below 100", "HTTP/1.1 099 X\r\n\r\n", Kind::Protocol,
            "malformed status line in the reply"),
      error("four digits", "HTTP/1.1 2000 X\r\n\r\n", Kind::Protocol, "malformed status line in the reply"),
      error("header without colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", Kind::Protocol,
            "malformed header line in the reply"),
      error("empty header name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", Kind::Protocol,
            "malformed header line in the reply"),
      error("blank before colon", "HTTP/1.1 200 OK\r\nName : v\r\n\r\n", Kind::Protocol,
            "malformed header line in the reply"),
      error("folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", Kind::Protocol,
            "malformed header line in the reply"),
      error("protocol switch", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n", Kind::Protocol,
            "unexpected protocol switch in the reply"),

      // Bad lengths and chunk sizes.
      error("negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", Kind::Protocol,
            "invalid Content-Length in the reply"),
      error("length with letters", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n", Kind::Protocol,
            "invalid Content-Length in the reply"),
      error("empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", Kind::Protocol,
            "invalid Content-Length in the reply"),
      error("nineteen digits", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000000\r\n\r\n",
            Kind::Protocol, "invalid Content-Length in the reply"),
      error("two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
            Kind::Protocol, "invalid Content-Length in the reply"),
      error("chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
            Kind::Protocol, "invalid chunk size in the reply"),
      error("empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", Kind::Protocol,
            "invalid chunk size in the reply"),
      error("negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n",
            Kind::Protocol, "invalid chunk size in the reply"),
      error("sixteen hex digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n",
            Kind::Protocol, "invalid chunk size in the reply"),
      error("chunk longer than its size",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", Kind::Protocol,
            "a chunk of the reply is too long"),
      error("stray byte after a chunk",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\n0\r\n\r\n", Kind::Protocol,
            "malformed chunk in the reply"),

      // Oversize: every part has its bound.
      error("header section", "HTTP/1.1 200 OK\r\n" + long_header + "\r\n", Kind::Protocol,
            "the header section of the reply is too long"),
      error("endless interim replies", many_interim, Kind::Protocol,
            "the header section of the reply is too long"),
      error("chunk header",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'x'),
            Kind::Protocol, "a chunk header of the reply is too long"),
      error("trailer section",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + long_header + "\r\n",
            Kind::Protocol, "the trailer section of the reply is too long"),
      error("announced length", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", Kind::BodyTooLarge,
            "reply body is longer than 16777216 bytes"),
      error("long chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n",
            Kind::BodyTooLarge, "reply body is longer than 6 bytes", 6),
      error("long to close", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'a'), Kind::BodyTooLarge,
            "reply body is longer than 100 bytes", 100),
  };
  // Whole, in small pieces and byte by byte: where the reads break must not matter.
  for (std::size_t piece : {std::numeric_limits<std::size_t>::max(), std::size_t{7}, std::size_t{1}}) {
    for (const auto& c : cases) {
      auto r = parse_reply(c.bytes, c.body_limit, piece);
      if (c.status != 0) {
        ASSERT_TRUE(r) << c.name << " / " << piece << ": " << r.error().message;
        EXPECT_EQ(r->reply.status, c.status) << c.name;
        EXPECT_EQ(r->reply.body, c.body) << c.name;
        // Bytes after the reply stay unseen when they come in a later piece.
        if (std::string_view(c.name) != "bytes after the reply" || piece > c.bytes.size()) {
          EXPECT_EQ(r->reusable, c.reusable) << c.name << " / " << piece;
        }
      } else {
        ASSERT_FALSE(r) << c.name << " / " << piece;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << " / " << piece;
        EXPECT_EQ(r.error().message, c.message) << c.name << " / " << piece;
        EXPECT_FALSE(r.error().request_sent) << c.name;
      }
    }
  }
}

TEST(ParseReply, KeepsHeaderNamesInLowerCaseAndInOrder) {
  auto r = parse_reply("HTTP/1.1 200 OK\r\nX-One:  a b \r\ncontent-TYPE: text/plain\r\nX-One: c\r\n\r\n", 10);
  ASSERT_TRUE(r) << r.error().message;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(r->reply.headers, (Headers{{"x-one", "a b"}, {"content-type", "text/plain"}, {"x-one", "c"}}));
  EXPECT_TRUE(r->reply.body.empty());
}

TEST(ParseReply, ABodyTooLargeCarriesItsStatus) {
  auto r = parse_reply("HTTP/1.1 503 Busy\r\nContent-Length: 11\r\n\r\n", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::BodyTooLarge);
  EXPECT_EQ(r.error().status, 503);
}

}  // namespace
}  // namespace tarnu::control
