#pragma once
// What one AppClient holds; shared by the request path, the health check and the launcher.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "control/app_client.h"
#include "control/http.h"
#include "control/ipc_info.h"

namespace tarnu::control {

// The waiting rules of a launch; tests shorten them.
struct LaunchTiming {
  std::chrono::milliseconds health_limit{1500};
  std::chrono::milliseconds poll_pause{60};
  std::chrono::milliseconds longest_wait{8000};
  std::chrono::milliseconds unchanged_window{300};
};

struct AppClient::Impl {
  Impl(std::optional<std::filesystem::path> ipc_json, std::filesystem::path app)
      : ipc(std::move(ipc_json)), app_path(std::move(app)) {}

  IpcCache ipc;  // has its own lock
  const std::filesystem::path app_path;
  HttpAgent http;
  std::mutex launch_mutex;  // held for a whole launch; never together with the cache lock
  LaunchTiming timing;
};

}  // namespace tarnu::control
