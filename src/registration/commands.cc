#include "registration/commands.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "registration/manifest.h"
#include "registration/register.h"
#include "registration/status.h"
#include "registration/warnings.h"
#include "util/fd.h"
#include "util/system.h"

namespace tarnu::registration {
namespace {

// A failed write (a closed pipe) has nobody left to tell: the exit status stays the command's.
void write_all(int fd, std::string_view text) {
  (void)util::write_all(fd, text);
}

// The --host-path value as given (neither made absolute nor resolved), or this program.
std::string effective_host_path(const RegistrationOptions& options) {
  if (options.host_path) return *options.host_path;
  return util::self_executable_or_name().native();
}

// On success the report, then the warnings; on failure only the failure, which is what matters then.
int print_outcome(const std::expected<std::vector<BrowserStatus>, RegistrationError>& outcome,
                  std::string_view command, const std::vector<std::string>& warnings) {
  if (!outcome) {
    write_all(STDERR_FILENO, fmt::format("{} failed: {}\n", command, outcome.error().text()));
    return 1;
  }
  write_all(STDOUT_FILENO, status_json(*outcome) + "\n");
  std::string lines;
  for (const auto& w : warnings) lines += w + "\n";
  if (!lines.empty()) write_all(STDERR_FILENO, lines);
  return 0;
}

}  // namespace

int run_register(const RegistrationOptions& options) {
  const std::string host_path = effective_host_path(options);
  const auto env = Environment::current();
  auto warnings = register_warnings(options, host_path, env, Runner::current());
  return print_outcome(register_browsers(options, host_path, env), "register", warnings);
}

int run_unregister(const RegistrationOptions& options) {
  const auto env = Environment::current();
  auto warnings = unregister_warnings(options, env);
  return print_outcome(unregister_browsers(options, env), "unregister", warnings);
}

int run_status(const RegistrationOptions& options) {
  write_all(STDOUT_FILENO, status_json(status_report(options.browsers, effective_host_path(options))) + "\n");
  return 0;
}

int run_manifest(std::span<const std::string> arguments) {
  auto text = packaged_manifest(arguments);
  if (!text) {
    write_all(STDERR_FILENO, fmt::format("error: {}\n\nusage: tarnu-native-host manifest chromium|firefox "
                                         "[--host-path <exe>] [--extension-id-chrome <id>]... "
                                         "[--extension-id-firefox <id>]...\n",
                                         text.error()));
    return 2;
  }
  write_all(STDOUT_FILENO, *text);
  return 0;
}

}  // namespace tarnu::registration
