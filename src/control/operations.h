#pragma once
// The operations of the app's "control" endpoint, one typed request each, and the one place where a
// request becomes the parameter object the app reads. The client's commands and the agent's tools
// only map their own arguments onto these.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"

namespace tarnu::control {

// "pause" and "resume" act on every download that fits, or on the downloads of these ids.
struct EveryDownload {
  bool operator==(const EveryDownload&) const = default;
};
using Targets = std::variant<EveryDownload, std::vector<std::string>>;

struct AddRequest {
  json::Value urls = json::Value::array();  // sent element for element, whatever their JSON type
  std::optional<std::string> folder;        // absolute
  std::optional<std::string> file_name;
  std::optional<std::string> start;  // "now" or "later"
  std::optional<std::string> queue;
  std::optional<std::string> quality;
};
struct ListRequest {
  std::optional<std::string> status;
  std::optional<std::string> search;
  std::optional<std::uint64_t> limit;
};
struct GetRequest {
  std::string id;
};
struct PauseRequest {
  Targets targets;
};
struct ResumeRequest {
  Targets targets;
};
struct RemoveRequest {
  std::vector<std::string> ids;
};
struct StatsRequest {};
struct LimitRequest {
  std::uint64_t bytes_per_second = 0;  // 0: no limit
};
struct QueuesRequest {};
enum class QueueAction { Start, Stop };
struct QueueRequest {
  QueueAction action = QueueAction::Start;
  std::string queue;  // a name or an id
};
struct ShowRequest {};

using Operation =
    std::variant<AddRequest, ListRequest, GetRequest, PauseRequest, ResumeRequest, RemoveRequest,
                 StatsRequest, LimitRequest, QueuesRequest, QueueRequest, ShowRequest>;

// The parameter object sent to the app: "type", the operation's name, and its members. Pure.
json::Value parameters_of(const Operation& operation);

// How long the app is given for it: 150 s for an add (it may fetch a page first), 20 s otherwise.
std::chrono::milliseconds time_limit_of(const Operation& operation);

}  // namespace tarnu::control
