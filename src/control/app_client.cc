#include "control/app_client.h"

namespace tarnu::control {

// Placeholder until the app client lands.
struct AppClient::Impl {};
AppClient::AppClient() : impl_(std::make_unique<Impl>()) {}
AppClient::~AppClient() = default;

std::expected<json::Value, AppError> call_app(AppClient&, std::string_view, std::string_view,
                                              std::chrono::milliseconds, Launch) {
  return std::unexpected(AppError{"app_not_running", "Tarnu is not running (not available yet)"});
}

}  // namespace tarnu::control
