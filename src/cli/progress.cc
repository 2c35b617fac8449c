#include "cli/progress.h"

#include <fmt/format.h>

#include "control/progress.h"
#include "control/replies.h"
#include "control/units.h"
#include "json/access.h"
#include "util/text.h"

namespace tarnu::cli {
namespace {

constexpr std::string_view ELLIPSIS = "\u2026";
constexpr std::string_view CLEAR_TO_END = "\x1b[K";

// The first `count` Unicode scalar values of `text` (an invalid byte counts as one).
std::string_view take_scalars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (; count > 0 && at < text.size(); --count) {
    std::size_t len = util::utf8_sequence_length(text.substr(at));
    at += len == 0 ? 1 : len;
  }
  return text.substr(0, at);
}

// `text` cut to `width` scalar values, ending in an ellipsis when something was cut.
std::string fit(std::string_view text, std::size_t width) {
  if (util::utf8_length(text) <= width) return std::string(text);
  if (width == 0) return {};
  return fmt::format("{}{}", take_scalars(text, width - 1), ELLIPSIS);
}

// Control characters in a name from the app (C0, DEL and C1, which terminals read as commands) must
// not reach the terminal. `text` is valid UTF-8.
std::string blanked(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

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
  name = blanked(util::lossy_utf8(name));
  // Leave the last column free: a line that fills it makes some terminals wrap, and "\r" then
  // returns to the wrong line.
  std::size_t width = columns > 1 ? columns - 1 : 0;
  std::size_t details_width = util::utf8_length(details);
  if (details_width + 1 < width) return fit(name, width - details_width) + details;
  return fit(name + details, width);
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
