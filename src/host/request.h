#pragma once
// What a worker thread does with one message from the extension: check the envelope, answer
// "hostPing" itself, relay everything else to the app, and write the reply as a frame.
#include <chrono>
#include <expected>
#include <functional>
#include <string_view>

#include "control/app_client.h"
#include "host/output.h"
#include "json/value.h"

namespace tarnu::host {

// One exchange with the app's "message" endpoint: the body as received, the time limit, and whether
// the app may be started.
using AppCall = std::function<std::expected<json::Value, control::AppError>(
    std::string_view body, std::chrono::milliseconds limit, control::Launch launch)>;

// The reply to one message (always a JSON object): an error envelope for bad JSON or a bad envelope,
// the host-ping reply, or the app's answer (or failure) with the request's id. Never fails;
// thread-safe as far as `app` is.
json::Value handle_request(const AppCall& app, std::string_view message);

// The reply to a message that could not get the memory it needs: code "out_of_memory", with the
// message's id when it can still be read, otherwise null.
json::Value out_of_memory_reply(std::string_view message);

// The same, relaying through call_app on the shared client.
json::Value handle_request(control::AppClient& client, std::string_view message);

// Writes `reply` as one compact frame through `output` (whole, never interleaved with another); a reply
// of 1 MiB or more is replaced by a "reply_too_large" error. A failed write is logged and the reply
// dropped. Thread-safe.
void send_reply(SharedOutput& output, const json::Value& reply);

}  // namespace tarnu::host
