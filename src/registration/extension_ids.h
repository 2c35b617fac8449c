#pragma once
// The companion extension's identities: accepted as callers by host mode and written into the
// manifests by default.
#include <string_view>

namespace tarnu::registration {

inline constexpr std::string_view BUILTIN_CHROME_EXTENSION_ID = "kaopjbhnclemgdfiajokpbenhcmldgif";
inline constexpr std::string_view BUILTIN_FIREFOX_ADDON_ID = "companion@tarnu.io";

}  // namespace tarnu::registration
