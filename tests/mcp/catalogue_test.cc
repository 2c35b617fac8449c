/*
 * Checks the tool list that list_tools() gives: its size and ends, the properties that hold for
 * each tool, and the exact JSON text of a few parts. Some tools are picked by position, so those
 * checks rest on the order of the list staying as it is.
 */
#include "mcp/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "json/writer.h"

namespace tarnu::mcp {
namespace {

TEST(McpCatalogue, ThirteenToolsInOrder) {
  const auto& tools = list_tools();
  ASSERT_TRUE(tools.is_array());
  ASSERT_EQ(tools.size(), 13u);
  EXPECT_EQ(tools.front()["name"], "add_download");
  EXPECT_EQ(tools.back()["name"], "show_tarnu");
  // The set drops repeats, so 13 names left over means that no two tools share one.
  std::set<std::string> names;
  for (const auto& tool : tools) names.insert(tool["name"].get<std::string>());
  EXPECT_EQ(names.size(), 13u);
}

TEST(McpCatalogue, EveryToolIsClosedAndLocal) {
  for (const auto& tool : list_tools()) {
    SCOPED_TRACE(tool["name"].get<std::string>());
    // JSON Schema lets unknown properties through by default, so each schema has to say false
    // outright.
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_TRUE(tool["inputSchema"]["required"].is_array());
    EXPECT_EQ(tool["annotations"]["openWorldHint"], false);
    EXPECT_EQ(tool["annotations"]["title"], tool["title"]);
    EXPECT_FALSE(tool.contains("outputSchema"));
    // A reading tool says nothing about destruction; a changing one always does.
    bool read_only = tool["annotations"]["readOnlyHint"].get<bool>();
    EXPECT_EQ(tool["annotations"].contains("destructiveHint"), !read_only);
  }
}

TEST(McpCatalogue, SchemasAsWritten) {
  const auto& tools = list_tools();
  // Gives compact text with its keys in alphabetical order, and the expected strings follow that
  // form. Index 12 is show_tarnu, the last of the thirteen.
  auto schema = [&](std::size_t index) { return json::write(tools[index]["inputSchema"]); };
  EXPECT_EQ(schema(7), R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(schema(8), R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(schema(12), R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(
      json::write(tools[1]["inputSchema"]["properties"]["limit"]),
      R"({"description":"At most this many (default 50).","maximum":500,"minimum":1,"type":"integer"})");
  EXPECT_EQ(json::write(tools[11]["inputSchema"]["properties"]["megabytes_per_second"]),
            R"({"description":"The limit in MB/s; 0 lifts it.","minimum":0,"type":"number"})");
  EXPECT_EQ(json::write(tools[6]["annotations"]),
            R"({"destructiveHint":true,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":false,)"
            R"("title":"Remove downloads from the list"})");
}

}  // namespace
}  // namespace tarnu::mcp
