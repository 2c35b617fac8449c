#include "mcp/server.h"

#include <cstdio>

namespace tarnu::mcp {

int run_mcp_server() {
  std::fputs("mcp is not available yet\n", stderr);
  return 1;
}

}  // namespace tarnu::mcp
