#pragma once
#include <string_view>

namespace tarnu::util {

// The companion extension's identities: accepted as callers by the host and written into manifests.
inline constexpr std::string_view BUILTIN_CHROME_EXTENSION_ID = "kaopjbhnclemgdfiajokpbenhcmldgif";
inline constexpr std::string_view BUILTIN_FIREFOX_ADDON_ID = "companion@tarnu.io";

}  // namespace tarnu::util
