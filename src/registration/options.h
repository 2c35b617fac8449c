#pragma once
// The options of register, unregister and status.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnu::registration {

enum class Browser;  // the browser catalogue

struct RegistrationOptions {
  std::vector<Browser> browsers;  // empty: all browsers
  std::optional<std::string> host_path;
  std::vector<std::string> chrome_extension_ids;
  std::vector<std::string> firefox_extension_ids;
  std::optional<std::string> manifest_dir;
};

// Parses the arguments after the command word. Returns the options or the argument-error text.
std::expected<RegistrationOptions, std::string> parse_registration_options(std::span<const std::string> args);

}  // namespace tarnu::registration
