#pragma once
// Finding the app's executable and starting it in the background when nobody answers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "control/app_error.h"
#include "control/ipc_info.h"

namespace tarnu::control {

class HttpAgent;

// The app to start: TARNU_APP_PATH when set and not empty; else the existing path named in
// `data_dir`/app-path; else "tarnu" beside `self`; else the bare name "tarnu".
std::filesystem::path app_executable_path(const std::filesystem::path& self,
                                          const std::optional<std::filesystem::path>& data_dir);

// Starts `path --background` with null streams, its directory as working directory and a process
// group of its own, without waiting for it (it outlives us). Fails with AppError::Kind::Unreachable
// and why, or with the out-of-descriptors error (which says nothing about the app: nothing is
// forked then).
std::expected<void, AppError> start_detached(const std::filesystem::path& path);

// The waiting rules of a launch; tests shorten them.
struct LaunchTiming {
  std::chrono::milliseconds health_limit{1500};
  std::chrono::milliseconds poll_pause{60};
  std::chrono::milliseconds longest_wait{8000};
  std::chrono::milliseconds unchanged_window{300};
};

// Starts the app for one client, one launch at a time. The callers that needed the app while a
// launch ran share its outcome, failure included, so a burst of requests to a hung app starts it
// once and waits for it once.
class Launcher {
 public:
  // The pieces a launch uses: the agent for the health checks, the client's announcement cache,
  // the app's executable and the waiting rules. `http` and `ipc` must outlive the launcher.
  Launcher(HttpAgent& http, IpcCache& ipc, std::filesystem::path app, LaunchTiming timing)
      : http_(http), ipc_(ipc), app_(std::move(app)), timing_(timing) {}
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Taken by a caller when it begins to need the app: a launch that ends after this serves it.
  using Ticket = std::uint64_t;
  Ticket ticket() const;

  // Starts the app (unless a genuine one already answers) and waits until its fresh announcement
  // passes the health check. When a launch has ended since `since`, or runs now (it is then waited
  // for), its outcome is returned instead and nothing is started. Thread-safe.
  std::expected<IpcInfo, AppError> launch_app(Ticket since);

 private:
  std::expected<IpcInfo, AppError> launch_once();

  HttpAgent& http_;
  IpcCache& ipc_;
  const std::filesystem::path app_;
  const LaunchTiming timing_;

  // The launch lock: held only to look at or change the state below, never during a launch, and
  // never together with the cache lock.
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool running_ = false;
  std::atomic<Ticket> finished_{0};  // launches ended so far; read without the lock by ticket()
  std::expected<IpcInfo, AppError> last_ = std::unexpected(AppError{});
};

}  // namespace tarnu::control
