#include "mcp/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "control/control.h"
#include "control/units.h"
#include "json/writer.h"
#include "util/text.h"

namespace tarnu::mcp {
namespace {

using json::Value;

constexpr std::string_view NEED_LINKS = "give at least one link in urls";
constexpr std::string_view NEED_ID = "give the download's id";
constexpr std::string_view NEED_RATE = "give megabytes_per_second (0 lifts the limit)";

constexpr std::chrono::seconds DEFAULT_WAIT{120};
constexpr std::uint64_t SHORTEST_WAIT = 1;
constexpr std::uint64_t LONGEST_WAIT = 1800;

enum class Tool {
  AddDownload,
  ListDownloads,
  GetDownload,
  WaitForDownload,
  PauseDownloads,
  ResumeDownloads,
  RemoveDownloads,
  GetStatistics,
  ListQueues,
  StartQueue,
  StopQueue,
  SetSpeedLimit,
  ShowTarnu,
};

constexpr std::array<std::pair<std::string_view, Tool>, 13> TOOLS{{
    {"add_download", Tool::AddDownload},
    {"list_downloads", Tool::ListDownloads},
    {"get_download", Tool::GetDownload},
    {"wait_for_download", Tool::WaitForDownload},
    {"pause_downloads", Tool::PauseDownloads},
    {"resume_downloads", Tool::ResumeDownloads},
    {"remove_downloads", Tool::RemoveDownloads},
    {"get_statistics", Tool::GetStatistics},
    {"list_queues", Tool::ListQueues},
    {"start_queue", Tool::StartQueue},
    {"stop_queue", Tool::StopQueue},
    {"set_speed_limit", Tool::SetSpeedLimit},
    {"show_tarnu", Tool::ShowTarnu},
}};

std::optional<Tool> find_tool(std::string_view name) {
  for (const auto& [tool_name, tool] : TOOLS)
    if (tool_name == name) return tool;
  return std::nullopt;
}

// The agent's arguments, read by kind. Arguments that are not an object, and members of another JSON
// type than the kind expects, count as absent: the app decides what the rest means.
class Arguments {
 public:
  explicit Arguments(const Value& value) : value_(value) {}

  // A string member, trimmed of Unicode white space; absent when nothing is left.
  std::optional<std::string> text(std::string_view key) const {
    const Value* v = find(key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string_view trimmed = util::trim_unicode(v->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }

  // A string gives a list of itself; an array gives its strings as they are; anything else nothing.
  Value id_list(std::string_view key) const {
    Value ids = Value::array();
    const Value* v = find(key);
    if (!v) return ids;
    if (v->is_string()) {
      ids.push_back(*v);
    } else if (v->is_array()) {
      for (const auto& element : *v)
        if (element.is_string()) ids.push_back(element);
    }
    return ids;
  }

  bool flag(std::string_view key) const {
    const Value* v = find(key);
    return v && v->is_boolean() && v->get<bool>();
  }

  // A number written as a whole, non-negative integer (20.0 and 1e2 were read as floats: absent).
  std::optional<std::uint64_t> count(std::string_view key) const {
    const Value* v = find(key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
  }

  std::optional<double> number(std::string_view key) const {
    const Value* v = find(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
  }

  const Value* raw(std::string_view key) const { return find(key); }

 private:
  const Value* find(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    auto it = value_.find(std::string(key));
    return it == value_.end() ? nullptr : &*it;
  }
  const Value& value_;
};

Value parameters(std::string_view type) {
  Value p = Value::object();
  p["type"] = type;
  return p;
}

ToolPlan plan_add(const Arguments& args) {
  Value urls = Value::array();
  if (auto url = args.text("url")) urls.push_back(*url);
  if (const Value* given = args.raw("urls"); given && given->is_array())
    for (const auto& element : *given) urls.push_back(element);
  if (urls.empty()) return Failed{std::string(NEED_LINKS)};

  Value p = parameters("add");
  p["urls"] = std::move(urls);
  constexpr std::array<std::pair<std::string_view, std::string_view>, 5> OPTIONAL{{
      {"folder", "folder"},
      {"file_name", "fileName"},
      {"start", "start"},
      {"queue", "queue"},
      {"quality", "quality"},
  }};
  for (const auto& [argument, parameter] : OPTIONAL)
    if (auto value = args.text(argument)) p[std::string(parameter)] = *value;
  return ControlRequest{std::move(p)};
}

ToolPlan plan_list(const Arguments& args) {
  Value p = parameters("list");
  if (auto status = args.text("status")) p["status"] = *status;
  if (auto search = args.text("search")) p["search"] = *search;
  if (auto limit = args.count("limit")) p["limit"] = *limit;
  return ControlRequest{std::move(p)};
}

ToolPlan plan_wait(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return Failed{std::string(NEED_ID)};
  std::chrono::seconds limit = DEFAULT_WAIT;
  if (auto seconds = args.count("timeout_seconds"))
    limit = std::chrono::seconds(std::clamp(*seconds, SHORTEST_WAIT, LONGEST_WAIT));
  return WaitRequest{std::move(*id), limit};
}

// "pause" and "resume" act on every download that fits when "all" is true, else on the given ids.
ToolPlan plan_pause_or_resume(std::string_view type, const Arguments& args) {
  Value p = parameters(type);
  if (args.flag("all"))
    p["all"] = true;
  else
    p["ids"] = args.id_list("ids");
  return ControlRequest{std::move(p)};
}

ToolPlan plan_queue(std::string_view action, const Arguments& args) {
  Value p = parameters("queue");
  p["action"] = action;
  p["queue"] = args.text("queue").value_or("main");
  return ControlRequest{std::move(p)};
}

// Megabytes per second to whole bytes per second; above the largest 64-bit value it stays there.
std::uint64_t bytes_per_second(double megabytes) {
  double bytes = std::round(megabytes * 1024.0 * 1024.0);
  constexpr double LIMIT = 18446744073709551616.0;  // 2^64
  if (bytes >= LIMIT) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

ToolPlan plan_speed_limit(const Arguments& args) {
  auto megabytes = args.number("megabytes_per_second");
  if (!megabytes || !(*megabytes >= 0.0)) return Failed{std::string(NEED_RATE)};
  Value p = parameters("limit");
  p["bytesPerSecond"] = bytes_per_second(*megabytes);
  return ControlRequest{std::move(p)};
}

ToolPlan plan(Tool tool, const Arguments& args) {
  switch (tool) {
    case Tool::AddDownload:
      return plan_add(args);
    case Tool::ListDownloads:
      return plan_list(args);
    case Tool::GetDownload: {
      Value p = parameters("get");
      p["id"] = args.text("id").value_or("");
      return ControlRequest{std::move(p)};
    }
    case Tool::WaitForDownload:
      return plan_wait(args);
    case Tool::PauseDownloads:
      return plan_pause_or_resume("pause", args);
    case Tool::ResumeDownloads:
      return plan_pause_or_resume("resume", args);
    case Tool::RemoveDownloads: {
      Value p = parameters("remove");
      p["ids"] = args.id_list("ids");
      return ControlRequest{std::move(p)};
    }
    case Tool::GetStatistics:
      return ControlRequest{parameters("stats")};
    case Tool::ListQueues:
      return ControlRequest{parameters("queues")};
    case Tool::StartQueue:
      return plan_queue("start", args);
    case Tool::StopQueue:
      return plan_queue("stop", args);
    case Tool::SetSpeedLimit:
      return plan_speed_limit(args);
    case Tool::ShowTarnu:
      return ControlRequest{parameters("show")};
  }
  return UnknownTool{};
}

// A member of `object` written compactly, or null when `object` has no such member.
std::string member_json(const Value& object, std::string_view key) {
  if (object.is_object()) {
    auto it = object.find(std::string(key));
    if (it != object.end()) return json::write(*it);
  }
  return "null";
}

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::string wait_headline(const Value& result) {
  static const Value NONE;
  const Value* found = member(result, "download");
  const Value& download = found ? *found : NONE;
  const Value* status_value = member(download, "status");
  std::string status = status_value && status_value->is_string() ? status_value->get<std::string>() : "?";

  const Value* finished = member(result, "finished");
  if (finished && finished->is_boolean() && finished->get<bool>()) {
    const Value* path = member(download, "path");
    return fmt::format("Finished: {}", path && path->is_string() ? path->get<std::string>() : "");
  }
  const Value* timed_out = member(result, "timedOut");
  if (timed_out && timed_out->is_boolean() && timed_out->get<bool>())
    return fmt::format("Still {} after the time given ({}% done).", status, member_json(download, "percent"));
  return fmt::format("Stopped: {}.", status);
}

std::string speed_limit_headline(const Value& reply) {
  const Value* enabled = member(reply, "enabled");
  if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) return "No speed limit.";
  const Value* rate = member(reply, "bytesPerSecond");
  double bytes = rate && rate->is_number() ? rate->get<double>() : 0.0;
  return fmt::format("Speed limit: {}/s.", control::format_size(bytes));
}

std::optional<std::string> headline(Tool tool, const Value& answer) {
  switch (tool) {
    case Tool::AddDownload: {
      const Value* added = member(answer, "added");
      return fmt::format("Added {} download(s) to Tarnu.",
                         added && added->is_array() ? added->size() : std::size_t{0});
    }
    case Tool::ListDownloads:
      return fmt::format("{} download(s).", member_json(answer, "total"));
    case Tool::WaitForDownload:
      return wait_headline(answer);
    case Tool::PauseDownloads:
      return fmt::format("Paused {} download(s).", member_json(answer, "count"));
    case Tool::ResumeDownloads:
      return fmt::format("Started {} download(s).", member_json(answer, "count"));
    case Tool::RemoveDownloads:
      return fmt::format("Took {} download(s) off the list; their files stay.", member_json(answer, "count"));
    case Tool::SetSpeedLimit:
      return speed_limit_headline(answer);
    case Tool::ShowTarnu:
      return "Tarnu's window is in front.";
    case Tool::GetDownload:
    case Tool::GetStatistics:
    case Tool::ListQueues:
    case Tool::StartQueue:
    case Tool::StopQueue:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

ToolPlan plan_tool(std::string_view name, const json::Value& arguments) {
  auto tool = find_tool(name);
  if (!tool) return UnknownTool{};
  return plan(*tool, Arguments(arguments));
}

std::string tool_text(std::string_view name, const json::Value& answer) {
  std::string body = json::write(answer, json::Layout::Indented);
  auto tool = find_tool(name);
  auto line = tool ? headline(*tool, answer) : std::nullopt;
  if (!line) return body;
  return *line + "\n" + body;
}

ToolOutcome call_tool(control::AppClient& client, std::string_view name, const json::Value& arguments) {
  ToolPlan request = plan_tool(name, arguments);
  std::expected<Value, std::string> answer;
  if (auto* call = std::get_if<ControlRequest>(&request)) {
    answer = control::control(client, call->parameters);
  } else if (auto* wait = std::get_if<WaitRequest>(&request)) {
    answer = control::follow_download(client, wait->id, wait->limit);
  } else if (auto* failed = std::get_if<Failed>(&request)) {
    return std::move(*failed);
  } else {
    return UnknownTool{};
  }
  if (!answer) return Failed{std::move(answer.error())};
  std::string text = tool_text(name, *answer);
  return Done{std::move(text), std::move(*answer)};
}

}  // namespace tarnu::mcp
