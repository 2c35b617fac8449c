#pragma once
// The options of register, unregister and status.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "registration/browsers.h"

namespace tarnu::registration {

struct RegistrationOptions {
  std::vector<Browser> browsers;  // empty: all browsers, in ALL_BROWSERS order
  std::optional<std::string> host_path;
  std::vector<std::string> chrome_extension_ids;   // defaults to the built-in extension ID
  std::vector<std::string> firefox_extension_ids;  // defaults to the built-in add-on ID
  std::optional<std::string> manifest_dir;         // accepted for compatibility; has no effect
};

// Parses the arguments after the command word. Returns the options or the argument-error text
// ("unknown argument: {}", "missing value for {}", or the browser list's error).
std::expected<RegistrationOptions, std::string> parse_registration_options(std::span<const std::string> args);

}  // namespace tarnu::registration
