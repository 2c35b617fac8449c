#pragma once
#include <string>

#include "json/value.h"

namespace tarnu::json {

enum class Layout {
  Compact,   // no white space at all: frames, request bodies, MCP lines
  Indented,  // two spaces per level, "key": value, [] and {} when empty
};

// Writes `value` in the program's exact JSON form. Strings are escaped only where JSON requires it;
// invalid UTF-8 is written as U+FFFD (as util::lossy_utf8 does), so writing never fails. Thread-safe.
std::string write(const Value& value, Layout layout = Layout::Compact);

// Appends the text of `value` to `out`; the same form as write().
void write_to(std::string& out, const Value& value, Layout layout = Layout::Compact);

// A double as the program writes it: the shortest digits that read back to the same value, positional
// for magnitudes in [1e-5, 1e16) with ".0" when integral, otherwise mantissa "e" exponent; null when
// not finite.
std::string format_double(double value);

}  // namespace tarnu::json
