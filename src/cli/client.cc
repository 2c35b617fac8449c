#include "cli/client.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "cli/progress.h"
#include "cli/render.h"
#include "control/control.h"
#include "json/writer.h"

namespace tarnu::cli {

const std::string_view HELP_TEXT =
    "Tarnu from the command line (turn it on in Tarnu \u203a Settings \u203a MCP & CLI)\n"
    "\n"
    "  add <url>... [--folder <dir>] [--name <file name>] [--later | --queue <queue>]\n"
    "               [--quality best|audio|<height>] [--wait]\n"
    "                                 Download links (files, video pages, magnet links)\n"
    "  list [--status all|active|unfinished|finished|failed|paused|queued|trash]\n"
    "       [--search <text>] [--limit <n>]\n"
    "                                 The downloads in Tarnu's list, newest first\n"
    "  get <id>                       One download: its state, progress and file\n"
    "  wait <id>... [--timeout <seconds>]\n"
    "                                 Wait until downloads finish (exit code 0 when all did)\n"
    "  pause <id>... | --all          Pause downloads\n"
    "  resume <id>... | --all         Start or resume downloads\n"
    "  remove <id>...                 Take downloads off the list (their files stay)\n"
    "  stats                          How much Tarnu downloaded\n"
    "  limit <rate> | off             Speed limit for all downloads, e.g. 2M or 500K (per second)\n"
    "  queues                         The queues\n"
    "  queue start|stop <queue>       Start or stop a queue\n"
    "  open                           Show Tarnu's window\n"
    "  mcp                            Run as an MCP server for AI agents (stdio)\n"
    "\n"
    "Add --json to any command for Tarnu's answer as JSON.";

namespace {

// A hundred years: any longer wait is the same to a person, and it keeps the clock arithmetic far from
// overflowing.
constexpr std::uint64_t MAX_WAIT_SECONDS = 100ull * 365 * 24 * 3600;

std::chrono::milliseconds wait_limit(std::span<const ClientOption> options) {
  std::uint64_t seconds = DEFAULT_WAIT_SECONDS;
  if (auto text = last_option_value(options, "--timeout"))
    if (auto parsed = parse_unsigned(*text)) seconds = std::min(*parsed, MAX_WAIT_SECONDS);
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::string indented(const json::Value& value) {
  return json::write(value, json::Layout::Indented) + "\n";
}

// The ids of the downloads an "add" reply created, in order; elements without a string id are skipped.
std::vector<std::string> added_ids(const json::Value& reply) {
  std::vector<std::string> ids;
  auto added = reply.find("added");
  if (added == reply.end() || !added->is_array()) return ids;
  for (const auto& element : *added) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id != element.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

int run_command(std::span<const std::string> arguments, Console& console) {
  if (arguments.empty()) {
    console.out(fmt::format("{}\n", HELP_TEXT));
    return 0;
  }
  auto parsed = parse_client_arguments(arguments);
  auto request = parsed ? build_control_request(*parsed) : std::unexpected(parsed.error());
  if (!request) {
    console.err(fmt::format("error: {}\n\n{}\n", request.error(), HELP_TEXT));
    return 2;
  }

  control::AppClient client;
  const auto& options = parsed->options;
  if (parsed->command == "wait") return run_wait(client, parsed->positionals, options, console);

  auto reply = control::control(client, *request);
  if (!reply) {
    console.err(fmt::format("Tarnu: {}\n", reply.error()));
    return 1;
  }
  bool json_output = has_option(options, "--json");
  if (parsed->command == "add" && has_option(options, "--wait")) {
    if (!json_output) {
      std::string text;
      render_reply("add", *reply, text);
      console.out(text);
    }
    return run_wait(client, added_ids(*reply), options, console);
  }
  if (json_output) {
    console.out(indented(*reply));
  } else {
    std::string text;
    render_reply(parsed->command, *reply, text);
    console.out(text);
  }
  return 0;
}

}  // namespace

int run_wait(control::AppClient& client, std::span<const std::string> ids,
             std::span<const ClientOption> options, Console& console) {
  const auto limit = wait_limit(options);
  const bool json_output = has_option(options, "--json");
  int status = 0;
  for (const auto& id : ids) {
    ProgressDisplay progress(console);
    auto result = control::follow_download(client, id, limit,
                                           [&](const json::Value& download) { progress.show(download, id); });
    progress.clear();
    if (!result) {
      console.err(fmt::format("Tarnu: {}\n", result.error()));
      status = 1;
      continue;
    }
    console.out(json_output ? indented(*result) : wait_result_line(*result));
    auto finished = result->find("finished");
    if (finished == result->end() || !finished->is_boolean() || !finished->get<bool>()) status = 1;
    // Nobody reads the results any more: waiting for the others would only hold the caller up.
    if (console.out_failed()) return 1;
  }
  return status;
}

int run_client(std::span<const std::string> arguments) {
  Console console(STDOUT_FILENO, STDERR_FILENO);
  int status = run_command(arguments, console);
  // A result that could not be written is a failure, whatever the app said.
  return console.out_failed() && status == 0 ? 1 : status;
}

}  // namespace tarnu::cli
