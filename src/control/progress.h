#pragma once
// How far one download has come, read from its record the same way for the client's live progress
// line and for the progress notifications an agent gets while it waits.
#include <optional>
#include <string>

#include "json/value.h"

namespace tarnu::control {

// What a download record says about its progress; each part only when the app gave it as a number
// (a speed only when above 0).
struct DownloadProgress {
  std::optional<double> percent;     // "percent", 0 to 100
  std::optional<double> size;        // "size", bytes
  std::optional<double> downloaded;  // "downloaded", bytes done
  std::optional<double> speed;       // "speed", bytes per second
  bool operator==(const DownloadProgress&) const = default;
};

// The progress parts of `download` (any JSON value). Pure.
DownloadProgress read_progress(const json::Value& download);

// What a wait measures progress in, chosen once per wait so that the figures compare with each other.
enum class ProgressScale {
  Bytes,    // the bytes done: they grow while anything moves, whether or not the size is known
  Percent,  // the percent, when the app tells nothing else
};

// The scale for a wait that sees `progress`: Bytes when it tells the bytes done, else Percent when it
// tells the percent, else nothing. Pure.
std::optional<ProgressScale> progress_scale(const DownloadProgress& progress);

// One step of progress for someone waiting: `progress` on the wait's scale, `total` the size (Bytes,
// when the app knows it: above 0) or 100 (Percent), and `message` says it for a person ("42.0 % of
// 1.2 GB at 3.4 MB/s", "12.0 MB at 1.0 MB/s").
struct ProgressStep {
  double progress;
  std::optional<double> total;
  std::string message;
};

// The step that `progress` makes on `scale`, or nothing when it tells nothing on it (a record with
// only a percent counts on Bytes, and one with only the bytes done on Percent, when the size is known).
// Pure.
std::optional<ProgressStep> progress_step(const DownloadProgress& progress, ProgressScale scale);

}  // namespace tarnu::control
