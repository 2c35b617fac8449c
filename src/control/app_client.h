#pragma once
// The one way to the app: AppClient (built once per process, shared by all threads) and call_app.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tarnu::control {

// A failure of an app call: a fixed code ("app_not_running", "app_unreachable", "unauthorized",
// "bad_reply", "app_error", "timeout") and a message for a person.
struct AppError {
  std::string code;
  std::string message;
  bool operator==(const AppError&) const = default;
};

enum class Launch { Allowed, Forbidden };

// Where a client looks: the announcement file (nothing when the data directory is unknown) and the
// app's executable.
struct AppClientPaths {
  std::optional<std::filesystem::path> ipc_json;
  std::filesystem::path app;
};

class AppClient {
 public:
  // Built from this program's executable path, the data directory (its ipc.json) and the app's
  // executable path, as every mode builds it.
  AppClient();
  // Built with explicit paths (for tests).
  explicit AppClient(AppClientPaths paths);
  ~AppClient();
  AppClient(const AppClient&) = delete;
  AppClient& operator=(const AppClient&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends `body` unchanged as POST /v1/{endpoint} to the app, with one limit for the whole exchange;
// re-reads ipc.json once when the app seems gone or refuses the token, and starts the app when
// `launch` allows it. Returns the app's JSON answer or an AppError. Safe from any number of threads.
std::expected<json::Value, AppError> call_app(AppClient& client, std::string_view endpoint,
                                              std::string_view body, std::chrono::milliseconds limit,
                                              Launch launch);

}  // namespace tarnu::control
