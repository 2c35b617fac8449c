#pragma once

namespace tarnu::mcp {

// The MCP server over standard input and output; returns 0 when standard input ends.
int run_mcp_server();

}  // namespace tarnu::mcp
