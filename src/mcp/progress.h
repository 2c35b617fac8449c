#pragma once
// Progress notifications for an agent that waits: a request whose "params._meta.progressToken" is a
// string or an integer hears "notifications/progress" with that token while its tool call runs, so a
// client that restarts its request timeout on progress keeps waiting as long as the download moves.
#include <chrono>
#include <functional>
#include <optional>

#include "control/progress.h"
#include "json/value.h"

namespace tarnu::mcp {

// Writes one message to the agent as a whole line through the server's one writer. Safe from any
// thread.
using Notify = std::function<void(const json::Value& message)>;

// The request's progress token: "params._meta.progressToken" when it is a string or an integer
// (a number read with a fraction or an exponent is none), else nothing. Pure.
std::optional<json::Value> progress_token(const json::Value& params);

// {"jsonrpc": "2.0", "method": "notifications/progress", "params": {"message", "progress",
// "progressToken", "total" (when known)}}. Pure.
json::Value progress_notification(const json::Value& token, const control::ProgressStep& step);

// Turns the download records a wait sees into notifications on one scale (the first record that tells
// any progress chooses it): one after each poll whose progress is greater than the last one sent, but
// not within MIN_GAP of the last. The wait polls every 800 ms, so a moving download is heard about once
// a second. Used by the one thread that waits.
class ProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds MIN_GAP{700};

  ProgressReporter(json::Value token, Notify notify) : token_(std::move(token)), notify_(std::move(notify)) {}

  // Sends a notification for `download` (seen at `now`) when it is due.
  void saw(const json::Value& download, Clock::time_point now);

 private:
  json::Value token_;
  Notify notify_;
  std::optional<control::ProgressScale> scale_;
  std::optional<double> last_progress_;
  Clock::time_point last_sent_{};
};

}  // namespace tarnu::mcp
