#pragma once
// The tools an agent may call, as "tools/list" describes them: names, titles, texts for the agent,
// argument schemas and annotations.
#include "json/value.h"

namespace tarnu::mcp {

// The thirteen tool descriptions, in the order agents see them (add_download first, show_tarnu last).
// Built once; the same array every time. Safe from any number of threads.
const json::Value& list_tools();

}  // namespace tarnu::mcp
