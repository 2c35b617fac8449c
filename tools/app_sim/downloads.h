#pragma once
// The simulator's download list: what the app's control operations act on. Progress is worked out
// from the time that passed, so a download started now is "completed" a few seconds later without
// any timer thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tarnu::sim {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t DEFAULT_SIZE = 4 * 1024 * 1024;   // bytes, when a link names none
inline constexpr std::uint64_t DEFAULT_SPEED = 2 * 1024 * 1024;  // bytes per second per download
// How long a started download stays "queued" before it turns "downloading".
inline constexpr std::chrono::milliseconds QUEUED_FOR{150};

// The answer to one control request: the HTTP status and the JSON body.
struct ControlReply {
  int status = 200;
  json::Value body;
};

class Downloads {
 public:
  // `speed` is each running download's rate in bytes per second; `folder` is where downloads go
  // when the request names no folder.
  Downloads(std::uint64_t speed, std::filesystem::path folder);

  // Runs one control request (an object with "type") at time `now`: {"ok":true,...} with status
  // 200, or a refusal {"ok":false,"error":{"message":...}} with status 400 (bad request) or 404 (no
  // such download or queue). Thread-safe.
  ControlReply control(const json::Value& params, Clock::time_point now);

 private:
  struct Download {
    std::uint64_t id = 0;
    std::string url, file_name, path, queue, status, error;
    std::uint64_t size = 0;
    double done = 0;                // bytes
    Clock::time_point starts_at{};  // when a "queued" download begins to move
    bool fails = false;             // the link asks for a failure
    bool size_unknown = false;      // the link asks for a size the app does not know (it says 0)
    bool trashed = false;
  };
  struct Queue {
    std::string id, name;
    bool running = false;
  };

  void advance(Clock::time_point now);
  json::Value record(const Download& d) const;
  double rate_of_each() const;
  Download* find(const std::string& id);
  Queue* find_queue(const std::string& name_or_id);
  void start(Download& d, Clock::time_point now);

  ControlReply add(const json::Value& params, Clock::time_point now);
  ControlReply list(const json::Value& params);
  ControlReply get(const json::Value& params);
  ControlReply pause_or_resume(const json::Value& params, bool pause, Clock::time_point now);
  ControlReply remove(const json::Value& params);
  ControlReply stats() const;
  ControlReply limit(const json::Value& params);
  ControlReply queues() const;
  ControlReply queue(const json::Value& params, Clock::time_point now);

  std::mutex mutex_;
  std::uint64_t speed_;
  std::filesystem::path folder_;
  std::uint64_t limit_ = 0;  // bytes per second shared by all running downloads; 0 = none
  std::uint64_t next_id_ = 1;
  std::vector<Download> downloads_;  // oldest first
  std::vector<Queue> queues_;
  Clock::time_point updated_{};
};

// Whether `url` is a magnet link: "magnet:?" with an "xt" parameter (what it stands for).
bool is_magnet(std::string_view url);

// The value of parameter `key` of magnet link `url`, percent-decoded with "+" as a blank; nothing
// when it has none.
std::optional<std::string> magnet_parameter(std::string_view url, std::string_view key);

// The file name a link points at: its last path segment, percent-decoded, without query or
// fragment; for a magnet link, its "dn" parameter; "download" when that is empty.
std::string file_name_of(const std::string& url);

// The host part of a link ("" when it has none).
std::string host_of(const std::string& url);

}  // namespace tarnu::sim
