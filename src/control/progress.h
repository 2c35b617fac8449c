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

// One step of progress for someone waiting: `progress` grows as the download goes on (the percent
// when known, else the bytes done), `total` is 100 or the size when known, and `message` says it for a
// person ("42.0 % of 1.2 GB at 3.4 MB/s").
struct ProgressStep {
  double progress;
  std::optional<double> total;
  std::string message;
};

// The step that `progress` makes, or nothing when it tells neither percent nor bytes done. Pure.
std::optional<ProgressStep> progress_step(const DownloadProgress& progress);

}  // namespace tarnu::control
