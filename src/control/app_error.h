#pragma once
// How an app call fails: one of a few fixed codes and a sentence for a person.
#include <string>

namespace tarnu::control {

// A failure of an app call: a fixed code ("app_not_running", "app_unreachable", "unauthorized",
// "bad_reply", "app_error", "timeout") and a message for a person.
struct AppError {
  std::string code;
  std::string message;
  bool operator==(const AppError&) const = default;
};

}  // namespace tarnu::control
