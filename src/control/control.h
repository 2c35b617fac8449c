#pragma once
// Control calls for the command-line client and the MCP server: one operation of the app's "control"
// endpoint, every failure turned into one sentence for a person or an agent.
#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "control/app_client.h"
#include "control/operations.h"
#include "json/value.h"

namespace tarnu::control {

// Sends `operation` to the app, with the operation's time limit. Returns the reply object without its
// "ok" and "id" members, or a message. Safe from any number of threads.
std::expected<json::Value, std::string> control(AppClient& client, const Operation& operation);

// Polls the download `id` ("get", first poll at once, then every 800 ms) until its status is no longer
// active or `limit` has passed. Returns {"download", "finished", "timedOut"} or the first failed poll's
// message. `on_wait`, when given, sees the download record of each poll after which the wait goes on
// (a live progress display). Once `stop` is requested the wait ends at once (a poll under way is let
// finish) with the message "The wait was cancelled.".
std::expected<json::Value, std::string> follow_download(
    AppClient& client, std::string_view id, std::chrono::milliseconds limit,
    const std::function<void(const json::Value& download)>& on_wait = {}, std::stop_token stop = {});

}  // namespace tarnu::control
