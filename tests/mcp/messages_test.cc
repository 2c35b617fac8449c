/*
 * Fixes the server's instruction text and the answers given when a message is refused. Each table
 * message is parsed, handed to refuse_mcp_message(), and the result written back as compact JSON,
 * with an empty string for no reply.
 */
#include "mcp/messages.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"

namespace tarnu::mcp {
namespace {

TEST(McpMessages, InstructionsAreTheWholeText) {
  EXPECT_EQ(SERVER_INSTRUCTIONS.size(), 403u);
  EXPECT_TRUE(SERVER_INSTRUCTIONS.starts_with("Tarnu is a download manager on this computer. "));
  EXPECT_TRUE(SERVER_INSTRUCTIONS.ends_with(" Downloads keep running in Tarnu after a call returns."));
}

// When no worker can be started for a line, every request in it still gets an answer.
TEST(McpMessages, RefusalAnswersEveryRequestAndNoNotification) {
  struct Case {
    const char* message;
    const char* replies;  // empty: nothing is written
  };
  // An id makes an entry a request, even when it is null. A batch keeps its order and answers just
  // those entries; the nested [1] gets nothing, and a batch without requests gives no reply at all
  // instead of an empty array.
  const Case cases[] = {
      {R"({"id":7,"method":"ping"})", R"({"error":{"code":-32603,"message":"busy"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"ping"})",
       R"({"error":{"code":-32603,"message":"busy"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"method":"notifications/initialized"})", ""},
      {R"([{"id":1,"method":"ping"},{"method":"x"},{"id":"b","method":"tools/call"},[1]])",
       R"([{"error":{"code":-32603,"message":"busy"},"id":1,"jsonrpc":"2.0"},)"
       R"({"error":{"code":-32603,"message":"busy"},"id":"b","jsonrpc":"2.0"}])"},
      {R"([{"method":"x"},{"method":"y"}])", ""},
      {"[]", ""},
      {"3", ""},
  };
  for (const auto& c : cases) {
    auto message = json::read(c.message);
    ASSERT_TRUE(message) << c.message;
    auto replies = refuse_mcp_message(*message, INTERNAL_ERROR, "busy");
    EXPECT_EQ(replies ? json::write(*replies) : "", c.replies) << c.message;
  }
}

}  // namespace
}  // namespace tarnu::mcp
