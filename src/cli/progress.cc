/*
 * Builds a one-line text for a download record and keeps it redrawn in place on standard error.
 * show() writes no line break, so the cursor stays on the row for the next call. clear() writes
 * only after a show() that drew, so nothing is sent when standard error is not a terminal.
 */
#include "cli/progress.h"

#include <fmt/format.h>

#include "control/progress.h"
#include "control/replies.h"
#include "control/units.h"
#include "json/access.h"
#include "util/text.h"

namespace tarnu::cli {
namespace {

constexpr std::string_view CLEAR_TO_END = "\x1b[K";

}  // namespace

std::string progress_line(const json::Value& download, std::string_view fallback_name, std::size_t columns) {
  std::string name(fallback_name);
  std::string details;
  if (auto file = control::download_text(download, control::DownloadField::FileName); file && !file->empty())
    name = *file;
  const control::DownloadProgress progress = control::read_progress(download);
  if (progress.percent) details += fmt::format("  {:.1f} %", *progress.percent);
  if (progress.speed) details += fmt::format("  {}/s", control::format_size(*progress.speed));
  if (progress.size) details += fmt::format("  {}", control::format_size(*progress.size));
  name = util::printable(name);
  // Leave the last column free: a line that fills it makes some terminals wrap, and "\r" then
  // returns to the wrong line.
  std::size_t width = columns > 1 ? columns - 1 : 0;
  std::size_t details_width = util::display_width(details);
  // With 80 columns and only "  42.0 %" known, width is 79 and the details take 8, so the name
  // gets up to 71. When fewer than 2 columns would remain for the name, the joined line is cut
  // instead, details included.
  if (details_width + 1 < width) return util::fit_columns(name, width - details_width) + details;
  return util::fit_columns(name + details, width);
}

void ProgressDisplay::show(const json::Value& download, std::string_view fallback_name) {
  if (!enabled_) return;
  console_.err(
      fmt::format("\r{}{}", progress_line(download, fallback_name, console_.err_columns()), CLEAR_TO_END));
  shown_ = true;
}

void ProgressDisplay::clear() {
  if (!shown_) return;
  console_.err(fmt::format("\r{}", CLEAR_TO_END));
  shown_ = false;
}

}  // namespace tarnu::cli
