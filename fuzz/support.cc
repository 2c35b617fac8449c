#include "support.h"

#include <cstdio>
#include <cstdlib>

namespace tarnu::fuzz {

void fail(std::string_view property, std::string_view detail) {
  // The detail may hold any bytes: all but printable ASCII are shown as \xHH, on one line.
  std::string shown;
  for (char c : detail.substr(0, 2000)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    }
  }
  std::fprintf(stderr, "\nPROPERTY VIOLATED: %.*s\n  detail: %s\n", static_cast<int>(property.size()),
               property.data(), shown.c_str());
  std::abort();
}

std::vector<std::string_view> split(std::string_view data, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t at = data.find(separator);
    pieces.push_back(data.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    data.remove_prefix(at + 1);
  }
}

void isolate_from_user_files() {
  // "/dev/null" is no directory: nothing can be created or read below it.
  ::setenv("TARNU_DATA_DIR", "/dev/null/tarnu-fuzz", 1);
  ::unsetenv("TARNU_APP_PATH");
  ::unsetenv("TARNU_HOST_DEBUG");
}

const json::Value& member(const json::Value& value, std::string_view key) {
  static const json::Value NONE;
  if (!value.is_object()) return NONE;
  auto it = value.find(key);
  return it == value.end() ? NONE : *it;
}

bool has_control_characters(std::string_view text, std::string_view allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && allowed.find(static_cast<char>(c)) == std::string_view::npos) || c == 0x7F) return true;
    if (c >= 0x80 && c <= 0x9F) {
      // A continuation byte: a C1 character only when it follows 0xC2 (U+0080 to U+009F), or stray.
      if (i == 0 || static_cast<unsigned char>(text[i - 1]) == 0xC2) return true;
    }
  }
  return false;
}

}  // namespace tarnu::fuzz
