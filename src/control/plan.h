#pragma once
// What one client command or one agent tool asks of the app, decided from its arguments before
// anything is sent: one control call, or a wait for downloads.
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/operations.h"

namespace tarnu::control {

// One control() call of `operation`. With `then_wait`, the downloads that the reply lists as added are
// waited for afterwards, one after another, each up to that long.
struct ControlRequest {
  Operation operation;
  std::optional<std::chrono::seconds> then_wait;
};

// No operation of its own: follow_download() for each id in turn, each up to `limit`.
struct WaitRequest {
  std::vector<std::string> ids;
  std::chrono::seconds limit;
};

using Plan = std::variant<ControlRequest, WaitRequest>;

}  // namespace tarnu::control
