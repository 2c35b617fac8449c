#include "host/caller.h"

#include "util/extension_ids.h"
#include "util/system.h"
#include "util/text.h"

namespace tarnu::host {

std::vector<std::string> extra_extension_ids() {
  std::vector<std::string> ids;
  auto value = util::env("TARNU_EXTENSION_IDS");
  if (!value || !util::is_valid_utf8(*value)) return ids;
  std::string_view rest = *value;
  while (true) {
    auto comma = rest.find(',');
    ids.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

bool is_allowed_caller(const std::optional<std::string>& caller, std::span<const std::string> extra_ids) {
  if (!caller) return true;
  std::string_view text = util::trim_unicode(*caller);
  // Firefox-family origins carry a per-profile UUID, not the add-on ID: there is nothing to compare.
  if (text.starts_with("moz-extension://")) return true;
  std::string_view candidate = text;
  constexpr std::string_view chrome_prefix = "chrome-extension://";
  if (text.starts_with(chrome_prefix)) {
    candidate = text.substr(chrome_prefix.size());
    while (candidate.ends_with('/')) candidate.remove_suffix(1);
  }
  if (candidate == util::BUILTIN_CHROME_EXTENSION_ID || candidate == util::BUILTIN_FIREFOX_ADDON_ID) {
    return true;
  }
  for (const std::string& id : extra_ids) {
    std::string_view trimmed = util::trim_unicode(id);
    if (!trimmed.empty() && candidate == trimmed) return true;
  }
  return false;
}

}  // namespace tarnu::host
