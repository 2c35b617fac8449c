#include "control/app_error.h"

namespace tarnu::control {

std::string_view error_code(AppError::Kind kind) {
  using Kind = AppError::Kind;
  switch (kind) {
    case Kind::NotRunning:
      return "app_not_running";
    case Kind::Unreachable:
      return "app_unreachable";
    case Kind::Unauthorized:
      return "unauthorized";
    case Kind::BadReply:
      return "bad_reply";
    case Kind::Failed:
    case Kind::OutOfDescriptors:
      return "app_error";
    case Kind::Timeout:
      return "timeout";
  }
  return "app_error";
}

AppError out_of_descriptors_error() {
  return {AppError::Kind::OutOfDescriptors, std::string(OUT_OF_DESCRIPTORS_TEXT), std::nullopt};
}

}  // namespace tarnu::control
