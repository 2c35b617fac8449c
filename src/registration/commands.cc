#include "registration/commands.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "registration/register.h"
#include "registration/status.h"
#include "util/system.h"

namespace tarnu::registration {
namespace {

void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The --host-path value as given (neither made absolute nor resolved), or this program.
std::string effective_host_path(const RegistrationOptions& options) {
  if (options.host_path) return *options.host_path;
  return util::self_executable_or_name().native();
}

int print_outcome(const std::expected<std::vector<BrowserStatus>, RegistrationError>& outcome,
                  std::string_view command) {
  if (!outcome) {
    write_all(stderr, fmt::format("{} failed: {}\n", command, outcome.error().text()));
    return 1;
  }
  write_all(stdout, status_json(*outcome) + "\n");
  return 0;
}

}  // namespace

int run_register(const RegistrationOptions& options) {
  return print_outcome(register_browsers(options, effective_host_path(options)), "register");
}

int run_unregister(const RegistrationOptions& options) {
  return print_outcome(unregister_browsers(options), "unregister");
}

int run_status(const RegistrationOptions& options) {
  write_all(stdout, status_json(status_report(options.browsers, effective_host_path(options))) + "\n");
  return 0;
}

}  // namespace tarnu::registration
