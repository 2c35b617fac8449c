#include "control/operations.h"

#include "control/keys.h"

namespace tarnu::control {
namespace {

using namespace std::chrono_literals;
using json::Value;

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

Value strings(const std::vector<std::string>& texts) {
  Value array = Value::array();
  for (const auto& text : texts) array.push_back(text);
  return array;
}

void put(Value& p, const char* key, const std::optional<std::string>& value) {
  if (value) p[key] = *value;
}

void put_targets(Value& p, const Targets& targets) {
  if (std::holds_alternative<EveryDownload>(targets))
    p[keys::ALL] = true;
  else
    p[keys::IDS] = strings(std::get<std::vector<std::string>>(targets));
}

Value typed(const char* type) {
  Value p = Value::object();
  p[keys::TYPE] = type;
  return p;
}

}  // namespace

json::Value parameters_of(const Operation& operation) {
  return std::visit(Overloaded{
                        [](const AddRequest& r) {
                          Value p = typed(keys::ADD);
                          p[keys::URLS] = r.urls;
                          put(p, keys::FOLDER, r.folder);
                          put(p, keys::FILE_NAME, r.file_name);
                          put(p, keys::START, r.start);
                          put(p, keys::QUEUE, r.queue);
                          put(p, keys::QUALITY, r.quality);
                          return p;
                        },
                        [](const ListRequest& r) {
                          Value p = typed(keys::LIST);
                          put(p, keys::STATUS, r.status);
                          put(p, keys::SEARCH, r.search);
                          if (r.limit) p[keys::LIMIT] = *r.limit;
                          return p;
                        },
                        [](const GetRequest& r) {
                          Value p = typed(keys::GET);
                          p[keys::ID] = r.id;
                          return p;
                        },
                        [](const PauseRequest& r) {
                          Value p = typed(keys::PAUSE);
                          put_targets(p, r.targets);
                          return p;
                        },
                        [](const ResumeRequest& r) {
                          Value p = typed(keys::RESUME);
                          put_targets(p, r.targets);
                          return p;
                        },
                        [](const RemoveRequest& r) {
                          Value p = typed(keys::REMOVE);
                          p[keys::IDS] = strings(r.ids);
                          return p;
                        },
                        [](const StatsRequest&) { return typed(keys::STATS); },
                        [](const LimitRequest& r) {
                          Value p = typed(keys::LIMIT);
                          p[keys::BYTES_PER_SECOND] = r.bytes_per_second;
                          return p;
                        },
                        [](const QueuesRequest&) { return typed(keys::QUEUES); },
                        [](const QueueRequest& r) {
                          Value p = typed(keys::QUEUE);
                          p[keys::ACTION] = r.action == QueueAction::Start ? "start" : "stop";
                          p[keys::QUEUE] = r.queue;
                          return p;
                        },
                        [](const ShowRequest&) { return typed(keys::SHOW); },
                    },
                    operation);
}

std::chrono::milliseconds time_limit_of(const Operation& operation) {
  return std::holds_alternative<AddRequest>(operation) ? 150s : 20s;
}

}  // namespace tarnu::control
