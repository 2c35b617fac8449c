#pragma once
// The tools an agent may call, one row each (name, title, description, annotations, argument schema,
// plan and headline): "tools/list" describes them, "tools/call" runs one. Running a tool turns its
// arguments into one control request for the app (or a wait for a download), and the app's answer
// into a short text plus the answer itself.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "control/app_client.h"
#include "control/plan.h"
#include "json/value.h"

namespace tarnu::mcp {

// The thirteen tool descriptions, in the order agents see them (add_download first, show_tarnu last).
// Built once; the same array every time. Safe from any number of threads.
const json::Value& list_tools();

// The tool ran: `text` for the agent to read, `structured` the answer itself.
struct Done {
  std::string text;
  json::Value structured;
};
// The tool could not do its work; `message` says why, for the agent.
struct Failed {
  std::string message;
};
// No tool of that name.
struct UnknownTool {};

using ToolOutcome = std::variant<Done, Failed, UnknownTool>;

// Sees the download record of each poll after which wait_for_download goes on waiting.
using WaitWatcher = std::function<void(const json::Value& download)>;

// Runs the tool `name` with the agent's `arguments` (any JSON value) through `client`. Blocks as long as
// the app is given (150 s for an add, 20 s otherwise) or, for wait_for_download, up to its time limit,
// showing `on_wait` (when given) how the wait goes; a requested `stop` ends a wait at once (a call to
// the app under way is let finish). Safe from any number of threads.
ToolOutcome call_tool(control::AppClient& client, std::string_view name, const json::Value& arguments,
                      const WaitWatcher& on_wait = {}, std::stop_token stop = {});

// What a tool asks of the app (a control request, or a wait for one download), decided from its name
// and arguments alone.
using control::ControlRequest;
using control::WaitRequest;
using ToolPlan = std::variant<ControlRequest, WaitRequest, Failed, UnknownTool>;

// The request `call_tool` makes for `name` and `arguments`, or the local failure that ends the call
// before anything is sent. Pure.
ToolPlan plan_tool(std::string_view name, const json::Value& arguments);

// The text of a successful call of the known tool `name` whose answer is `answer`: the headline (when
// the tool has one), a line feed and the answer as indented JSON. Pure.
std::string tool_text(std::string_view name, const json::Value& answer);

}  // namespace tarnu::mcp
