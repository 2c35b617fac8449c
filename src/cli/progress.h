#pragma once
// The live progress line that a person at a terminal sees on standard error while the client waits
// for a download. Scripts (standard error not a terminal) never see it.
#include <cstddef>
#include <string>
#include <string_view>

#include "cli/console.h"
#include "json/value.h"

namespace tarnu::cli {

// One line for a download record: its file name (or `fallback_name` when it has none), percent,
// speed and size, each part only when known, fitted into `columns` - 1 columns of the terminal (wide
// characters take two) by shortening the name (or the whole line) with an ellipsis. The name is shown
// util::printable().
std::string progress_line(const json::Value& download, std::string_view fallback_name, std::size_t columns);

class ProgressDisplay {
 public:
  explicit ProgressDisplay(Console& console) : console_(console), enabled_(console.err_is_terminal()) {}
  ~ProgressDisplay() { clear(); }
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Redraws the line in place ("\r", the text, clear to the end of the line).
  void show(const json::Value& download, std::string_view fallback_name);
  // Removes the line, so that the next output starts on a clean line. Does nothing when none is shown.
  void clear();

 private:
  Console& console_;
  bool enabled_;
  bool shown_ = false;
};

}  // namespace tarnu::cli
