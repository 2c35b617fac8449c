#pragma once
// The process entry's decision: which mode runs for a given argument list.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "registration/options.h"

namespace tarnu::entry {

extern const std::string_view USAGE_TEXT;

namespace mode {
struct Host {
  std::optional<std::string> caller;
};
struct Register {
  registration::RegistrationOptions options;
};
struct Unregister {
  registration::RegistrationOptions options;
};
struct Status {
  registration::RegistrationOptions options;
};
struct Mcp {};
struct Client {
  std::vector<std::string> arguments;
};
struct Usage {};
struct Version {};
}  // namespace mode

using Mode = std::variant<mode::Host, mode::Register, mode::Unregister, mode::Status, mode::Mcp, mode::Client,
                          mode::Usage, mode::Version>;

// Sorts the arguments (without the program path, already decoded as UTF-8) into a mode. Only the
// options of register, unregister and status can fail; the error is one line of text.
std::expected<Mode, std::string> parse_arguments(std::span<const std::string> arguments);

// The caller host mode derives from a first argument that is no command word (and the second
// argument, when there is one).
std::optional<std::string> derive_caller(std::span<const std::string> arguments);

// The raw process arguments (argv without argv[0]) as text: bytes that are not valid UTF-8 become
// U+FFFD, so no argument is refused for its encoding.
std::vector<std::string> decode_arguments(std::span<const char* const> raw_arguments);

// Runs the whole program for the raw process arguments (argv without argv[0]) and returns the exit
// status. Writes the usage, version and argument-error texts itself.
int run(std::span<const char* const> raw_arguments);

}  // namespace tarnu::entry
