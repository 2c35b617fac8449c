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

std::optional<ProgressScale> progress_scale(const DownloadProgress& p) {
  if (p.downloaded) return ProgressScale::Bytes;
  if (p.percent) return ProgressScale::Percent;
  return std::nullopt;
}

std::optional<ProgressStep> progress_step(const DownloadProgress& p, ProgressScale scale) {
  // An app that does not know the size says 0 (and a percent of 0 with it): neither tells anything.
  const std::optional<double> size = p.size && *p.size > 0 ? p.size : std::nullopt;
  ProgressStep step{};
  if (scale == ProgressScale::Bytes) {
    if (p.downloaded)
      step.progress = *p.downloaded;
    else if (p.percent && size)
      step.progress = *p.percent / 100.0 * *size;
    else
      return std::nullopt;
    step.total = size;
  } else {
    if (p.percent)
      step.progress = *p.percent;
    else if (p.downloaded && size)
      step.progress = *p.downloaded / *size * 100.0;
    else
      return std::nullopt;
    step.total = 100.0;
  }
  // A percent says most when there is a size for it to be of; without one, the bytes done.
  if (p.percent && (size || !p.downloaded))
    step.message = fmt::format("{:.1f} %", *p.percent);
  else
    step.message = format_size(*p.downloaded);
  if (size) step.message += fmt::format(" of {}", format_size(*size));
  if (p.speed) step.message += fmt::format(" at {}/s", format_size(*p.speed));
  return step;
}

}  // namespace tarnu::control
