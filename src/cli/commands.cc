#include "cli/commands.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "cli/render.h"
#include "control/units.h"
#include "json/access.h"
#include "json/writer.h"
#include "util/text.h"

namespace tarnu::cli {
namespace {

using control::ControlRequest;
using control::WaitRequest;
using json::member;
using json::Value;
using Planned = std::expected<control::Plan, std::string>;

// A hundred years: any longer wait is the same to a person, and it keeps the clock arithmetic far from
// overflowing.
constexpr std::uint64_t MAX_WAIT_SECONDS = 100ull * 365 * 24 * 3600;

std::chrono::seconds wait_limit(std::span<const ClientOption> options) {
  std::uint64_t seconds = DEFAULT_WAIT_SECONDS;
  if (auto text = last_option_value(options, "--timeout"))
    if (auto parsed = parse_unsigned(*text)) seconds = std::min(*parsed, MAX_WAIT_SECONDS);
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::string ids_message(std::string_view command) {
  return fmt::format("{} needs the downloads' ids (see `list`)", command);
}

Value request(std::string_view type) {
  Value r = Value::object();
  r["type"] = type;
  return r;
}

Value string_array(std::span<const std::string> texts) {
  Value array = Value::array();
  for (const auto& text : texts) array.push_back(text);
  return array;
}

std::string text_of(const Value& value) {
  return std::string(json::as_text(value).value_or(""));
}

double number_of(const Value& value) {
  return value.is_number() ? value.get<double>() : 0.0;
}

std::string files_text(std::uint64_t n) {
  return fmt::format("{} {}", n, n == 1 ? "file" : "files");
}

// The app's "count" as JSON: null when it is missing.
std::string count_json(const Value& reply) {
  return json::write(member(reply, "count"));
}

// add

Planned plan_add(const ClientArguments& a) {
  if (a.positionals.empty()) return std::unexpected("add needs at least one link");
  Value r = request("add");
  r["urls"] = string_array(a.positionals);
  if (auto folder = last_option_value(a.options, "--folder")) {
    auto absolute = absolute_folder(*folder);
    if (!absolute) return std::unexpected(absolute.error());
    r["folder"] = *absolute;
  }
  if (auto name = last_option_value(a.options, "--name")) r["fileName"] = *name;
  if (has_option(a.options, "--later")) r["start"] = "later";
  if (auto queue = last_option_value(a.options, "--queue")) r["queue"] = *queue;
  if (auto quality = last_option_value(a.options, "--quality")) r["quality"] = *quality;
  std::optional<std::chrono::seconds> then_wait;
  if (has_option(a.options, "--wait")) then_wait = wait_limit(a.options);
  return ControlRequest{std::move(r), then_wait};
}

void render_add(const Value& reply, std::string& out) {
  const auto& added = member(reply, "added");
  if (!added.is_array()) return;
  for (const auto& e : added)
    out += fmt::format("Added {}  ({})  id {}\n", text_of(member(e, "fileName")),
                       text_of(member(e, "status")), text_of(member(e, "id")));
}

// list

Planned plan_list(const ClientArguments& a) {
  std::optional<std::uint64_t> limit;
  if (auto text = last_option_value(a.options, "--limit")) {
    limit = parse_unsigned(*text);
    if (!limit) return std::unexpected("--limit is a number");
  }
  Value r = request("list");
  if (auto status = last_option_value(a.options, "--status")) r["status"] = *status;
  if (auto search = last_option_value(a.options, "--search")) r["search"] = *search;
  if (limit) r["limit"] = *limit;
  return ControlRequest{std::move(r), std::nullopt};
}

void render_list(const Value& reply, std::string& out) {
  const auto& downloads = member(reply, "downloads");
  std::uint64_t shown = 0;
  if (downloads.is_array()) {
    for (const auto& d : downloads) {
      out += fmt::format("{}  {}  {}  {}\n", text_of(member(d, "id")),
                         util::pad_right(text_of(member(d, "status")), 11), progress_text(d),
                         text_of(member(d, "fileName")));
      ++shown;
    }
  }
  auto total = json::as_count(member(reply, "total"));
  if (total && *total > shown)
    out += fmt::format("({} of {}; --limit shows more)\n", shown, *total);
  else if (!total || *total == 0)
    out += "No downloads.\n";
}

// get

Planned plan_get(const ClientArguments& a) {
  if (a.positionals.empty()) return std::unexpected("get needs a download's id");
  Value r = request("get");
  r["id"] = a.positionals.front();
  return ControlRequest{std::move(r), std::nullopt};
}

void render_get(const Value& reply, std::string& out) {
  const auto& d = member(reply, "download");
  out += text_of(member(d, "fileName"));
  out += '\n';
  auto line = [&](std::string_view label, std::string_view value) {
    out += fmt::format("  {}{}\n", util::pad_right(label, 9), value);
  };
  static constexpr std::pair<std::string_view, std::string_view> LABELS[] = {
      {"Status", "status"}, {"Address", "url"}, {"File", "path"},
      {"Queue", "queue"},   {"Error", "error"}, {"Id", "id"}};
  for (auto [label, key] : LABELS) {
    std::string value = text_of(member(d, key));
    if (!value.empty()) line(label, value);
  }
  line("Progress", util::trim_unicode(progress_text(d)));
  const auto& speed = member(d, "speed");
  if (speed.is_number() && speed.get<double>() > 0)
    line("Speed", fmt::format("{}/s", control::format_size(speed.get<double>())));
}

// wait

Planned plan_wait(const ClientArguments& a) {
  if (a.positionals.empty()) return std::unexpected(ids_message(a.command));
  return WaitRequest{a.positionals, wait_limit(a.options)};
}

// pause, resume, remove

// "pause" and "resume" act on every download that fits with "--all", else on the given ids.
Planned plan_pause_or_resume(const ClientArguments& a) {
  Value r = request(a.command);
  if (has_option(a.options, "--all")) {
    r["all"] = true;
  } else {
    if (a.positionals.empty()) return std::unexpected(ids_message(a.command));
    r["ids"] = string_array(a.positionals);
  }
  return ControlRequest{std::move(r), std::nullopt};
}

Planned plan_remove(const ClientArguments& a) {
  if (a.positionals.empty()) return std::unexpected(ids_message("remove"));
  Value r = request("remove");
  r["ids"] = string_array(a.positionals);
  return ControlRequest{std::move(r), std::nullopt};
}

void render_pause(const Value& reply, std::string& out) {
  out += fmt::format("Paused {} download(s).\n", count_json(reply));
}

void render_resume(const Value& reply, std::string& out) {
  out += fmt::format("Started {} download(s).\n", count_json(reply));
}

void render_remove(const Value& reply, std::string& out) {
  out += fmt::format("Took {} download(s) off the list.\n", count_json(reply));
}

// stats

Planned plan_stats(const ClientArguments&) {
  return ControlRequest{request("stats"), std::nullopt};
}

void render_stats(const Value& reply, std::string& out) {
  const auto& statistics = member(reply, "statistics");
  const auto& total = member(statistics, "total");
  out += fmt::format("All time: {}, {}\n", files_text(json::as_count(member(total, "files")).value_or(0)),
                     control::format_size(number_of(member(total, "bytes"))));
  auto rows = [&](std::string_view key, std::string_view heading) {
    const auto& entries = member(statistics, key);
    if (!entries.is_array() || entries.empty()) return;
    out += fmt::format("{}:\n", heading);
    for (const auto& e : entries) {
      std::string name = text_of(member(e, "key"));
      if (name.empty()) name = "(other)";
      out += fmt::format("  {}{}  {}\n", util::pad_right(name, 28),
                         util::pad_left(control::format_size(number_of(member(e, "bytes"))), 10),
                         files_text(json::as_count(member(e, "files")).value_or(0)));
    }
  };
  rows("hosts", "Top sites");
  rows("categories", "By category");
}

// limit

Planned plan_limit(const ClientArguments& a) {
  if (a.positionals.empty()) return std::unexpected("limit needs a rate, like 2M, or off");
  auto rate = control::parse_rate(a.positionals.front());
  if (!rate)
    return std::unexpected(fmt::format("not a rate: {} (try 2M, 500K or off)", a.positionals.front()));
  Value r = request("limit");
  r["bytesPerSecond"] = *rate;
  return ControlRequest{std::move(r), std::nullopt};
}

void render_limit(const Value& reply, std::string& out) {
  if (json::is_true(member(reply, "enabled")))
    out +=
        fmt::format("Speed limit: {}/s\n", control::format_size(number_of(member(reply, "bytesPerSecond"))));
  else
    out += "No speed limit.\n";
}

// queues, queue

Planned plan_queues(const ClientArguments&) {
  return ControlRequest{request("queues"), std::nullopt};
}

void render_queues(const Value& reply, std::string& out) {
  const auto& queues = member(reply, "queues");
  if (!queues.is_array()) return;
  for (const auto& q : queues) {
    out += fmt::format("{}{}{} waiting  (id {})\n", util::pad_right(text_of(member(q, "name")), 24),
                       util::pad_right(json::is_true(member(q, "running")) ? "running" : "stopped", 9),
                       json::write(member(q, "waiting")), text_of(member(q, "id")));
  }
}

Planned plan_queue(const ClientArguments& a) {
  const auto& pos = a.positionals;
  if (pos.size() != 2 || (pos[0] != "start" && pos[0] != "stop"))
    return std::unexpected("queue start <queue> or queue stop <queue>");
  Value r = request("queue");
  r["action"] = pos[0];
  r["queue"] = pos[1];
  return ControlRequest{std::move(r), std::nullopt};
}

void render_queue(const Value& reply, std::string& out) {
  out += fmt::format("Done: {}\n", text_of(member(reply, "queue")));
}

// open

Planned plan_open(const ClientArguments&) {
  return ControlRequest{request("show"), std::nullopt};
}

void render_nothing(const Value&, std::string&) {
  // The app shows its window; there is nothing to say.
}

// Descriptions start in the 34th column of the summary.
constexpr Command TABLE[] = {
    {"add",
     "  add <url>... [--folder <dir>] [--name <file name>] [--later | --queue <queue>]\n"
     "               [--quality best|audio|<height>] [--wait]\n"
     "                                 Download links (files, video pages, magnet links)\n",
     plan_add, render_add},
    {"list",
     "  list [--status all|active|unfinished|finished|failed|paused|queued|trash]\n"
     "       [--search <text>] [--limit <n>]\n"
     "                                 The downloads in Tarnu's list, newest first\n",
     plan_list, render_list},
    {"get", "  get <id>                       One download: its state, progress and file\n", plan_get,
     render_get},
    {"wait",
     "  wait <id>... [--timeout <seconds>]\n"
     "                                 Wait until downloads finish (exit code 0 when all did)\n",
     plan_wait, nullptr},
    {"pause", "  pause <id>... | --all          Pause downloads\n", plan_pause_or_resume, render_pause},
    {"resume", "  resume <id>... | --all         Start or resume downloads\n", plan_pause_or_resume,
     render_resume},
    {"remove", "  remove <id>...                 Take downloads off the list (their files stay)\n",
     plan_remove, render_remove},
    {"stats", "  stats                          How much Tarnu downloaded\n", plan_stats, render_stats},
    {"limit",
     "  limit <rate> | off             Speed limit for all downloads, e.g. 2M or 500K (per second)\n",
     plan_limit, render_limit},
    {"queues", "  queues                         The queues\n", plan_queues, render_queues},
    {"queue", "  queue start|stop <queue>       Start or stop a queue\n", plan_queue, render_queue},
    {"open", "  open                           Show Tarnu's window\n", plan_open, render_nothing},
};

constexpr std::string_view HELP_HEAD =
    "Tarnu from the command line (turn it on in Tarnu \u203a Settings \u203a MCP & CLI)\n"
    "\n";
constexpr std::string_view HELP_TAIL =
    "  mcp                            Run as an MCP server for AI agents (stdio)\n"
    "\n"
    "Add --json to any command for Tarnu's answer as JSON.";

// The summary is put together when the program is compiled: nothing runs for it at start-up.
constexpr std::size_t help_size() {
  std::size_t size = HELP_HEAD.size() + HELP_TAIL.size();
  for (const auto& command : TABLE) size += command.usage.size();
  return size;
}

constexpr auto HELP_CHARACTERS = [] {
  std::array<char, help_size()> text{};
  std::size_t at = 0;
  auto put = [&](std::string_view part) {
    for (char c : part) text[at++] = c;
  };
  put(HELP_HEAD);
  for (const auto& command : TABLE) put(command.usage);
  put(HELP_TAIL);
  return text;
}();

}  // namespace

const std::span<const Command> COMMANDS(TABLE);

const std::string_view HELP_TEXT(HELP_CHARACTERS.data(), HELP_CHARACTERS.size());

const Command* find_command(std::string_view word) {
  for (const auto& command : TABLE)
    if (command.word == word) return &command;
  return nullptr;
}

std::expected<control::Plan, std::string> plan_command(const ClientArguments& arguments) {
  const Command* command = find_command(arguments.command);
  if (command == nullptr) return std::unexpected(fmt::format("unknown command {}", arguments.command));
  return command->plan(arguments);
}

}  // namespace tarnu::cli
