#pragma once
// Proving that the port announced in ipc.json belongs to the app: a random challenge that only a
// holder of the token can answer.
#include <chrono>
#include <string>
#include <string_view>

#include "control/http.h"
#include "control/ipc_info.h"

namespace tarnu::control {

// Prefix of the proven message; the app uses the same 20 bytes.
inline constexpr std::string_view PROOF_LABEL = "tarnu-ipc-health-v1:";

// HMAC-SHA256 keyed with `token` over PROOF_LABEL followed by `challenge`, as 64 lower-case hex
// digits. Thread-safe.
std::string health_proof(std::string_view token, std::string_view challenge);

enum class Health {
  Passed,
  Failed,
  // No check could be made: this process has no descriptor left for the socket. It says nothing
  // about the app.
  OutOfDescriptors,
};

// What one health check saw, told apart for a person who asks why (doctor).
enum class HealthSeen {
  Passed,
  NothingListens,  // the connection was refused (or could not be made): no program holds the port
  TooSlow,         // something holds the port but did not answer within the limit
  NotTheApp,       // a program took the connection, but closed or reset it, or answered without a 2xx
                   // and (when asked) the right proof
  OutOfDescriptors,
};

// Runs the health check of check_health() and tells what it saw. Thread-safe.
HealthSeen probe_health(HttpAgent& http, const IpcInfo& info, std::chrono::milliseconds limit);

// Whether the app answers GET /v1/health on `info.port` through `http` within `limit`: any 2xx when
// `info.challenge` is false, else a reply that carries the right proof for a fresh challenge. Never
// sends the token. Thread-safe.
Health check_health(HttpAgent& http, const IpcInfo& info, std::chrono::milliseconds limit);

}  // namespace tarnu::control
