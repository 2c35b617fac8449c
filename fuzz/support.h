#pragma once
// What the fuzz targets share: a property check that stops the run with a readable report, the
// splitting of one input into several, and a process set-up that keeps the targets off the user's
// files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tarnu::fuzz {

// Reports `property` (and `detail`, escaped) on standard error and aborts, so that libFuzzer keeps
// the input as a finding.
[[noreturn]] void fail(std::string_view property, std::string_view detail = {});

inline void check(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) fail(property, detail);
}

// `data` cut at every `separator` byte (empty pieces kept).
std::vector<std::string_view> split(std::string_view data, char separator);

// Points the data directory (and with it the log and ipc.json) at a path that cannot exist, so a
// target never reads or writes the user's files. Call once, from LLVMFuzzerInitialize.
void isolate_from_user_files();

// Whether `text` holds a character that a terminal acts on: C0 (other than the ones allowed by
// `allowed`), DEL or C1 (U+0080 to U+009F, in UTF-8 the bytes 0xC2 0x80 to 0xC2 0x9F).
bool has_control_characters(std::string_view text, std::string_view allowed = {});

// The member `key` of `value`, or null when `value` is no object or has no such member (a const
// operator[] must not be asked for a member that is not there).
const json::Value& member(const json::Value& value, std::string_view key);

// The input as text, for a report.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tarnu::fuzz
