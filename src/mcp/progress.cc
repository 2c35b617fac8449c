#include "mcp/progress.h"

#include "json/access.h"

namespace tarnu::mcp {

std::optional<json::Value> progress_token(const json::Value& params) {
  const json::Value& token = json::member(json::member(params, "_meta"), "progressToken");
  if (token.is_string() || token.is_number_integer()) return token;
  return std::nullopt;
}

json::Value progress_notification(const json::Value& token, const control::ProgressStep& step) {
  json::Value params = json::Value::object();
  params["progressToken"] = token;
  params["progress"] = step.progress;
  if (step.total) params["total"] = *step.total;
  params["message"] = step.message;
  json::Value message = json::Value::object();
  message["jsonrpc"] = "2.0";
  message["method"] = "notifications/progress";
  message["params"] = std::move(params);
  return message;
}

void ProgressReporter::saw(const json::Value& download, Clock::time_point now) {
  const control::DownloadProgress progress = control::read_progress(download);
  if (!scale_) scale_ = control::progress_scale(progress);
  if (!scale_) return;
  auto step = control::progress_step(progress, *scale_);
  if (!step) return;
  // The protocol wants each notification's progress above the one before: a download that went back
  // (started over) or stands still says nothing new until it passes the last value sent.
  if (last_progress_ && (step->progress <= *last_progress_ || now - last_sent_ < MIN_GAP)) return;
  last_progress_ = step->progress;
  last_sent_ = now;
  notify_(progress_notification(token_, *step));
}

}  // namespace tarnu::mcp
