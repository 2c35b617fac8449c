#include "mcp/cancellation.h"

#include "json/access.h"
#include "json/writer.h"

namespace tarnu::mcp {
namespace {

// Ids compare as their JSON text: "7" and 7 are two requests.
std::string key_of(const json::Value& id) {
  return json::write(id, json::Layout::Compact);
}

}  // namespace

std::optional<json::Value> cancelled_request(const json::Value& message) {
  if (!message.is_object() || json::find_member(message, "id")) return std::nullopt;
  if (json::as_text(json::member(message, "method")) != "notifications/cancelled") return std::nullopt;
  const json::Value& id = json::member(json::member(message, "params"), "requestId");
  if (id.is_string() || id.is_number_integer()) return id;
  return std::nullopt;
}

RunningCalls::Call::Call(RunningCalls& calls, const std::string& key) : calls_(calls) {
  std::lock_guard held(calls_.mutex_);
  entry_ = calls_.calls_.emplace(key, source_);
}

RunningCalls::Call::~Call() {
  std::lock_guard held(calls_.mutex_);
  calls_.calls_.erase(entry_);
}

std::shared_ptr<RunningCalls::Call> RunningCalls::start(const json::Value& id) {
  return std::shared_ptr<Call>(new Call(*this, key_of(id)));
}

void RunningCalls::cancel(const json::Value& id) {
  std::lock_guard held(mutex_);
  auto [first, last] = calls_.equal_range(key_of(id));
  for (auto it = first; it != last; ++it) it->second.request_stop();
}

}  // namespace tarnu::mcp
