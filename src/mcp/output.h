#pragma once
// The MCP server's standard output: whole lines, one writer at a time.
#include "json/value.h"
#include "util/locked_output.h"

namespace tarnu::mcp {

class McpOutput {
 public:
  explicit McpOutput(int fd) : output_(fd) {}

  // Writes `reply` as compact JSON and a line feed, whole, before another thread may write. A failed
  // write is ignored (the agent went away); later lines are still attempted. Safe from any thread.
  void write(const json::Value& reply);

  // Ends the process at once with `status` while holding the lock, so that no line is left half
  // written and no thread still running can write another. Nothing is buffered: nothing is lost.
  [[noreturn]] void end_process(int status) { output_.end_process(status); }

 private:
  util::LockedOutput output_;
};

}  // namespace tarnu::mcp
