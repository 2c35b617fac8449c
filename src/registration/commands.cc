#include "registration/commands.h"

#include <cstdio>

namespace tarnu::registration {

// Placeholders until the registration commands land.
std::expected<RegistrationOptions, std::string> parse_registration_options(std::span<const std::string>) {
  return RegistrationOptions{};
}

int run_register(const RegistrationOptions&) {
  std::fputs("register is not available yet\n", stderr);
  return 1;
}
int run_unregister(const RegistrationOptions&) {
  std::fputs("unregister is not available yet\n", stderr);
  return 1;
}
int run_status(const RegistrationOptions&) {
  std::fputs("status is not available yet\n", stderr);
  return 1;
}

}  // namespace tarnu::registration
