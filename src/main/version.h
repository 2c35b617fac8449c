#pragma once

namespace tarnu {

inline constexpr const char* VERSION = "1.3.2";

}  // namespace tarnu
