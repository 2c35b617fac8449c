#pragma once
// Which browser extensions may talk to the host.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu::host {

// The extra extension IDs from TARNU_EXTENSION_IDS: its value split at every "," (empty pieces kept);
// nothing when it is unset or not valid UTF-8.
std::vector<std::string> extra_extension_ids();

// Whether `caller` (an extension origin or add-on ID, or nothing for a host started by hand) may use
// the host: any "moz-extension://" origin, the built-in IDs, or one of `extra_ids` (trimmed, non-empty).
bool is_allowed_caller(const std::optional<std::string>& caller, std::span<const std::string> extra_ids);

}  // namespace tarnu::host
