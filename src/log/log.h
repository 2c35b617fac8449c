#pragma once
// The program's one diagnostic channel: a small text file in the app's data directory
// (logs/native-host.log, rotated above 1 MiB). Never writes to standard output or standard error.
#include <string_view>

namespace tarnu::log {

// Appends one line "{timestamp} [{pid}] {level} {message}\n". Levels used: "INFO", "ERROR", "DEBUG"
// ("DEBUG" only when debug_enabled()). Every failure is swallowed. Safe from any number of threads.
void log(std::string_view level, std::string_view message);

// Whether "DEBUG" lines are written (TARNU_HOST_DEBUG is "1" or "true" in any letter case).
bool debug_enabled();

}  // namespace tarnu::log
