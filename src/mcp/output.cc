#include "mcp/output.h"

#include <string>

#include "json/writer.h"

namespace tarnu::mcp {

void McpOutput::write(const json::Value& reply) {
  // The text is made before the lock is taken: other writers wait only for the bytes to go out.
  std::string line = json::write(reply, json::Layout::Compact);
  line.push_back('\n');
  output_.write(line);  // a reader that went away is no reason to stop; later lines may still go out
}

}  // namespace tarnu::mcp
