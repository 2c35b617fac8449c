#include "cli/render.h"

#include <fmt/format.h>

#include "cli/commands.h"
#include "control/units.h"
#include "json/access.h"
#include "json/writer.h"
#include "util/text.h"

namespace tarnu::cli {
namespace {

using json::member;

std::string text_of(const json::Value& value) {
  return std::string(json::as_text(value).value_or(""));
}

}  // namespace

void render_reply(std::string_view command, const json::Value& reply, std::string& out) {
  const Command* found = find_command(command);
  if (found == nullptr || found->render == nullptr) {
    json::write_to(out, reply, json::Layout::Indented);
    out += '\n';
    return;
  }
  json::Value shown = printable_value(reply);
  json::DisposeAtExit release(shown);  // the reply may be large, and memory short
  found->render(shown, out);
}

std::string progress_text(const json::Value& download) {
  const auto& percent = member(download, "percent");
  const auto& size = member(download, "size");
  std::string p = percent.is_number() ? fmt::format("{:>5.1f} %", percent.get<double>()) : "    \u2013 ";
  std::string z = size.is_number() ? control::format_size(size.get<double>()) : "?";
  return fmt::format("{}  {}", p, util::pad_left(z, 9));
}

std::string wait_result_line(const json::Value& raw_result) {
  const json::Value result = printable_value(raw_result);
  const auto& d = member(result, "download");
  std::string status(json::as_text(member(d, "status")).value_or("?"));
  std::string file = text_of(member(d, "fileName"));
  if (status == "completed") return fmt::format("Finished: {}\n", text_of(member(d, "path")));
  if (json::is_true(member(result, "timedOut"))) return fmt::format("Still {}: {}\n", status, file);
  if (status != "failed") return fmt::format("Stopped ({}): {}\n", status, file);
  return fmt::format("Failed: {} ({})\n", file, text_of(member(d, "error")));
}

json::Value printable_value(const json::Value& value) {
  json::Value copy = value;
  // Depth is bounded: the reader refuses deeper nesting than json::MAX_DEPTH.
  auto visit = [](auto& self, json::Value& v) -> void {
    if (v.is_string())
      v = util::printable(std::string_view(v.get_ref<const std::string&>()));
    else if (v.is_structured())
      for (auto& element : v) self(self, element);
  };
  try {
    visit(visit, copy);
  } catch (...) {
    json::dispose(copy);
    throw;
  }
  return copy;
}

}  // namespace tarnu::cli
