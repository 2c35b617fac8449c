#include "util/system.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tarnu::util {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> self_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink(SELF_IMAGE, ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::filesystem::path self_executable_or_name() {
  return self_executable().value_or(std::filesystem::path("tarnu-native-host"));
}

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

bool is_out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

}  // namespace tarnu::util
