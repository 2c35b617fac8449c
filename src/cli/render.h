#pragma once
// The app's replies written for a person at a terminal. Nothing here fails: a member that is missing
// or of another JSON type shows as empty text, 0, null or a placeholder.
#include <string>
#include <string_view>

#include "json/value.h"

namespace tarnu::cli {

// Appends the human form of `reply` (a control reply without "ok" and "id") of `command` to `out`.
// Commands without a form of their own get the reply as indented JSON.
void render_reply(std::string_view command, const json::Value& reply, std::string& out);

// The progress column of a download record: percent (or an en dash) and size (or "?").
std::string progress_text(const json::Value& download);

// The line that ends the wait for one download, from follow_download's result object.
std::string wait_result_line(const json::Value& result);

}  // namespace tarnu::cli
