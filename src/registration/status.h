#pragma once
// The registration status report: per browser, whether it is installed and supported, whether our
// manifest is in place, where, and whether it points to this program.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "registration/browsers.h"

namespace tarnu::registration {

struct BrowserStatus {
  Browser browser = Browser::Chrome;
  bool installed = false;
  bool supported = true;
  bool registered = false;
  std::optional<std::filesystem::path> manifest_path;  // the first manifest found, or the valid one
  bool points_to_this_host = false;
  std::vector<std::string> allowed;
  std::filesystem::path location;  // the valid manifest's directory, else the first manifest directory
  std::optional<std::string> note;
};

// One browser's entry, `host_path` being the program a manifest must name to point to us. Never
// fails: without a home directory the entry carries the note "home directory not found".
BrowserStatus browser_status(Browser browser, std::string_view host_path,
                             const Environment& env = Environment::current());

// One entry per browser of `browsers` in order, or of ALL_BROWSERS when it is empty.
std::vector<BrowserStatus> status_report(std::span<const Browser> browsers, std::string_view host_path,
                                         const Environment& env = Environment::current());

// The report as indented JSON without a final line feed; each entry's members in their fixed order.
// Paths that are not valid UTF-8 are written with U+FFFD in place of the invalid bytes.
std::string status_json(std::span<const BrowserStatus> report);

}  // namespace tarnu::registration
