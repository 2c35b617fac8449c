#include "cli/client.h"

#include <unistd.h>

#include <new>
#include <variant>

#include <fmt/format.h>

#include "cli/progress.h"
#include "cli/render.h"
#include "control/control.h"
#include "control/replies.h"
#include "json/access.h"
#include "json/writer.h"
#include "util/text.h"

namespace tarnu::cli {
namespace {

std::string indented(const json::Value& value) {
  return json::write(value, json::Layout::Indented) + "\n";
}

// A failure of the app call, for a person: the sentence may quote the app or a remote server.
void report(Console& console, std::string_view message) {
  console.err(fmt::format("Tarnu: {}\n", util::printable(message)));
}

int run_command(std::span<const std::string> arguments, Console& console) {
  if (arguments.empty()) {
    console.out(fmt::format("{}\n", HELP_TEXT));
    return 0;
  }
  auto parsed = parse_client_arguments(arguments);
  auto plan = parsed ? plan_command(*parsed) : std::unexpected(parsed.error());
  if (!plan) {
    // The error may quote an argument: shown as the typo of a command word is.
    console.err(fmt::format("error: {}\n\n{}\n", util::printable(plan.error()), HELP_TEXT));
    return 2;
  }

  control::AppClient client;
  const Output output = has_option(parsed->options, "--json") ? Output::Json : Output::ForPeople;
  if (const auto* wait = std::get_if<control::WaitRequest>(&*plan))
    return run_wait(client, wait->ids, wait->limit, output, console);

  const auto& call = std::get<control::ControlRequest>(*plan);
  auto reply = control::control(client, call.operation);
  if (!reply) {
    report(console, reply.error());
    return 1;
  }
  json::DisposeAtExit release(*reply);  // a large reply goes without allocating, even after a failure
  // With --json and a wait to follow, the wait's results are the answer.
  if (output == Output::ForPeople) {
    std::string text;
    render_reply(parsed->command, *reply, text);
    console.out(text);
  } else if (!call.then_wait) {
    console.out(indented(*reply));
  }
  if (call.then_wait) return run_wait(client, control::added_ids(*reply), *call.then_wait, output, console);
  return 0;
}

}  // namespace

int run_wait(control::AppClient& client, std::span<const std::string> ids, std::chrono::seconds limit,
             Output output, Console& console) {
  int status = 0;
  for (const auto& id : ids) {
    ProgressDisplay progress(console);
    auto result = control::follow_download(client, id, limit,
                                           [&](const json::Value& download) { progress.show(download, id); });
    progress.clear();
    if (!result) {
      report(console, result.error());
      status = 1;
      continue;
    }
    console.out(output == Output::Json ? indented(*result) : wait_result_line(*result));
    if (!json::is_true(json::member(*result, "finished"))) status = 1;
    // Nobody reads the results any more: waiting for the others would only hold the caller up.
    if (console.out_failed()) return 1;
  }
  return status;
}

int run_client(std::span<const std::string> arguments) {
  Console console(STDOUT_FILENO, STDERR_FILENO);
  int status = 0;
  try {
    status = run_command(arguments, console);
  } catch (const std::bad_alloc&) {
    // A reply too large for the memory at hand: say so instead of ending by abort. Nothing here
    // may allocate.
    console.err("Tarnu: not enough memory to finish the command.\n");
    return 1;
  }
  // A result that could not be written is a failure, whatever the app said.
  return console.out_failed() && status == 0 ? 1 : status;
}

}  // namespace tarnu::cli
