#pragma once
#include <optional>
#include <string>

namespace tarnu::host {

// Host mode: relays the browser extension's frames to the app until standard input ends.
// Returns 0, or 1 for a refused caller or an oversized incoming frame.
int run_host(std::optional<std::string> caller);

}  // namespace tarnu::host
