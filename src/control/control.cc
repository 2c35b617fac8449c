#include "control/control.h"

#include <thread>

#include "json/writer.h"

namespace tarnu::control {
namespace {

using namespace std::chrono_literals;

constexpr auto ADD_LIMIT = 150s;
constexpr auto DEFAULT_LIMIT = 20s;
constexpr auto POLL_INTERVAL = 800ms;

bool is_string(const json::Value& object, const char* key, std::string_view expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The one sentence a person or an agent sees for a failed call.
std::string sentence_for(const AppError& error) {
  if (error.code == "timeout") return "Tarnu didn't answer in time.";
  if (error.code == "app_error" && error.message.find("404") != std::string::npos)
    return "This version of Tarnu can't be controlled by agents and scripts yet: update Tarnu.";
  if (error.code == "unauthorized") return "Tarnu didn't accept the request (restart Tarnu and try again).";
  if (error.code == "app_unreachable") return "Tarnu didn't start: " + error.message;
  return error.message;
}

// Why the app refused: "/error/message", else "error" when it is a string, else a fixed text.
std::string refusal_reason(const json::Value& reply) {
  if (reply.is_object()) {
    auto error = reply.find("error");
    if (error != reply.end()) {
      if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return message->get<std::string>();
      } else if (error->is_string()) {
        return error->get<std::string>();
      }
    }
  }
  return "Tarnu refused the request";
}

bool is_active(std::string_view status) {
  return status == "queued" || status == "retrying" || status == "connecting" || status == "processing" ||
         status == "downloading";
}

}  // namespace

std::expected<json::Value, std::string> control(AppClient& client, const json::Value& parameters) {
  auto limit = parameters.is_object() && is_string(parameters, "type", "add") ? ADD_LIMIT : DEFAULT_LIMIT;
  auto reply = call_app(client, "control", json::write(parameters), limit, Launch::Allowed);
  if (!reply) return std::unexpected(sentence_for(reply.error()));
  auto ok = reply->is_object() ? reply->find("ok") : reply->end();
  if (reply->is_object() && ok != reply->end() && ok->is_boolean() && ok->get<bool>()) {
    reply->erase("ok");
    reply->erase("id");
    return std::move(*reply);
  }
  return std::unexpected(refusal_reason(*reply));
}

std::expected<json::Value, std::string> follow_download(
    AppClient& client, std::string_view id, std::chrono::milliseconds limit,
    const std::function<void(const json::Value& download)>& on_wait) {
  const auto start = std::chrono::steady_clock::now();
  const json::Value request = {{"type", "get"}, {"id", std::string(id)}};
  while (true) {
    auto reply = control(client, request);
    if (!reply) return std::unexpected(reply.error());
    json::Value download = reply->contains("download") ? (*reply)["download"] : json::Value(nullptr);
    std::string status;
    if (download.is_object()) {
      auto it = download.find("status");
      if (it != download.end() && it->is_string()) status = it->get<std::string>();
    }
    bool limit_passed = std::chrono::steady_clock::now() - start >= limit;
    bool active = is_active(status);
    if (limit_passed || !active) {
      return json::Value{{"download", std::move(download)},
                         {"finished", status == "completed"},
                         {"timedOut", limit_passed && active}};
    }
    if (on_wait) on_wait(download);
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

}  // namespace tarnu::control
