#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cli/arguments.h"
#include "cli/console.h"
#include "control/app_client.h"

namespace tarnu::cli {

// The command summary printed by "help commands" and after every argument error.
extern const std::string_view HELP_TEXT;

// How long `wait` (and `add --wait`) waits when "--timeout" is absent or not a number: one day.
inline constexpr std::uint64_t DEFAULT_WAIT_SECONDS = 86400;

// The command-line client: runs one command (the command word first; an empty list prints the
// command summary) and returns 0, 1 (the app call or a waited download failed) or 2 (argument error).
int run_client(std::span<const std::string> arguments);

// Waits for each download of `ids` in turn, writing one result per id to `console`. Returns 0 when
// every one finished, otherwise 1.
int run_wait(control::AppClient& client, std::span<const std::string> ids,
             std::span<const ClientOption> options, Console& console);

}  // namespace tarnu::cli
