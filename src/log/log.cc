#include "log/log.h"

namespace tarnu::log {

// Placeholder until the log file lands.
void log(std::string_view, std::string_view) {}
bool debug_enabled() { return false; }

}  // namespace tarnu::log
