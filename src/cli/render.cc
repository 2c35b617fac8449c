#include "cli/render.h"

#include <cstdint>

#include <fmt/format.h>

#include "control/units.h"
#include "json/writer.h"
#include "util/text.h"

namespace tarnu::cli {
namespace {

const json::Value NULL_VALUE;

// The member `key` of `value`, or null when `value` is no object or lacks it.
const json::Value& member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return NULL_VALUE;
  auto it = value.find(key);
  return it == value.end() ? NULL_VALUE : *it;
}

std::string text_of(const json::Value& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

std::optional<std::uint64_t> count_value(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t count_of(const json::Value& value) {
  return count_value(value).value_or(0);
}

double number_of(const json::Value& value) {
  return value.is_number() ? value.get<double>() : 0.0;
}

std::string files_text(std::uint64_t n) {
  return fmt::format("{} {}", n, n == 1 ? "file" : "files");
}

void render_add(const json::Value& reply, std::string& out) {
  const auto& added = member(reply, "added");
  if (!added.is_array()) return;
  for (const auto& e : added)
    out += fmt::format("Added {}  ({})  id {}\n", text_of(member(e, "fileName")),
                       text_of(member(e, "status")), text_of(member(e, "id")));
}

void render_get(const json::Value& reply, std::string& out) {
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

void render_list(const json::Value& reply, std::string& out) {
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
  auto total = count_value(member(reply, "total"));
  if (total && *total > shown)
    out += fmt::format("({} of {}; --limit shows more)\n", shown, *total);
  else if (!total || *total == 0)
    out += "No downloads.\n";
}

void render_stats(const json::Value& reply, std::string& out) {
  const auto& statistics = member(reply, "statistics");
  const auto& total = member(statistics, "total");
  out += fmt::format("All time: {}, {}\n", files_text(count_of(member(total, "files"))),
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
                         files_text(count_of(member(e, "files"))));
    }
  };
  rows("hosts", "Top sites");
  rows("categories", "By category");
}

void render_queues(const json::Value& reply, std::string& out) {
  const auto& queues = member(reply, "queues");
  if (!queues.is_array()) return;
  for (const auto& q : queues) {
    const auto& running = member(q, "running");
    bool is_running = running.is_boolean() && running.get<bool>();
    out += fmt::format("{}{}{} waiting  (id {})\n", util::pad_right(text_of(member(q, "name")), 24),
                       util::pad_right(is_running ? "running" : "stopped", 9),
                       json::write(member(q, "waiting")), text_of(member(q, "id")));
  }
}

}  // namespace

void render_reply(std::string_view command, const json::Value& reply, std::string& out) {
  if (command == "add") {
    render_add(reply, out);
  } else if (command == "get") {
    render_get(reply, out);
  } else if (command == "list") {
    render_list(reply, out);
  } else if (command == "pause") {
    out += fmt::format("Paused {} download(s).\n", json::write(member(reply, "count")));
  } else if (command == "resume") {
    out += fmt::format("Started {} download(s).\n", json::write(member(reply, "count")));
  } else if (command == "remove") {
    out += fmt::format("Took {} download(s) off the list.\n", json::write(member(reply, "count")));
  } else if (command == "stats") {
    render_stats(reply, out);
  } else if (command == "limit") {
    const auto& enabled = member(reply, "enabled");
    if (enabled.is_boolean() && enabled.get<bool>())
      out += fmt::format("Speed limit: {}/s\n",
                         control::format_size(number_of(member(reply, "bytesPerSecond"))));
    else
      out += "No speed limit.\n";
  } else if (command == "queues") {
    render_queues(reply, out);
  } else if (command == "queue") {
    out += fmt::format("Done: {}\n", text_of(member(reply, "queue")));
  } else if (command == "open") {
    // The app shows its window; there is nothing to say.
  } else {
    json::write_to(out, reply, json::Layout::Indented);
    out += '\n';
  }
}

std::string progress_text(const json::Value& download) {
  const auto& percent = member(download, "percent");
  const auto& size = member(download, "size");
  std::string p = percent.is_number() ? fmt::format("{:>5.1f} %", percent.get<double>()) : "    \u2013 ";
  std::string z = size.is_number() ? control::format_size(size.get<double>()) : "?";
  return fmt::format("{}  {}", p, util::pad_left(z, 9));
}

std::string wait_result_line(const json::Value& result) {
  const auto& d = member(result, "download");
  const auto& status_value = member(d, "status");
  std::string status = status_value.is_string() ? status_value.get<std::string>() : "?";
  std::string file = text_of(member(d, "fileName"));
  const auto& timed_out = member(result, "timedOut");
  if (status == "completed") return fmt::format("Finished: {}\n", text_of(member(d, "path")));
  if (timed_out.is_boolean() && timed_out.get<bool>()) return fmt::format("Still {}: {}\n", status, file);
  if (status != "failed") return fmt::format("Stopped ({}): {}\n", status, file);
  return fmt::format("Failed: {} ({})\n", file, text_of(member(d, "error")));
}

}  // namespace tarnu::cli
