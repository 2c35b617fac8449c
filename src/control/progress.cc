#include "control/progress.h"

#include <fmt/format.h>

#include "control/keys.h"
#include "control/units.h"
#include "json/access.h"

namespace tarnu::control {
namespace {

std::optional<double> number(const json::Value& download, std::string_view key) {
  const json::Value& value = json::member(download, key);
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

}  // namespace

DownloadProgress read_progress(const json::Value& download) {
  DownloadProgress p;
  p.percent = number(download, keys::PERCENT);
  p.size = number(download, keys::SIZE);
  p.downloaded = number(download, keys::DOWNLOADED);
  if (auto speed = number(download, keys::SPEED); speed && *speed > 0) p.speed = speed;
  return p;
}

std::optional<ProgressStep> progress_step(const DownloadProgress& p) {
  ProgressStep step{};
  std::string done;
  if (p.percent) {
    step.progress = *p.percent;
    step.total = 100.0;
    done = fmt::format("{:.1f} %", *p.percent);
  } else if (p.downloaded) {
    step.progress = *p.downloaded;
    step.total = p.size;
    done = format_size(*p.downloaded);
  } else {
    return std::nullopt;
  }
  step.message = done;
  if (p.size) step.message += fmt::format(" of {}", format_size(*p.size));
  if (p.speed) step.message += fmt::format(" at {}/s", format_size(*p.speed));
  return step;
}

}  // namespace tarnu::control
