#pragma once
#include <chrono>
#include <span>
#include <string>

#include "cli/commands.h"
#include "cli/console.h"
#include "control/app_client.h"

namespace tarnu::cli {

// The command-line client: runs one command (the command word first; an empty list prints the
// command summary) and returns 0, 1 (the app call or a waited download failed, or the command ran out
// of memory) or 2 (argument error).
int run_client(std::span<const std::string> arguments);

enum class Output { ForPeople, Json };

// Waits for each download of `ids` in turn, each up to `limit`, writing one result per id to
// `console`. Returns 0 when every one finished, otherwise 1.
int run_wait(control::AppClient& client, std::span<const std::string> ids, std::chrono::seconds limit,
             Output output, Console& console);

}  // namespace tarnu::cli
