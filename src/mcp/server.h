#pragma once
#include <unistd.h>

namespace tarnu::mcp {

// The MCP server: JSON-RPC lines from `input` answered on `output` (standard input and output for the
// program). Returns 0 when the input ends and running calls are done; when they are not done within
// 5 seconds, ends the process with status 0 instead.
int run_mcp_server(int input = STDIN_FILENO, int output = STDOUT_FILENO);

}  // namespace tarnu::mcp
