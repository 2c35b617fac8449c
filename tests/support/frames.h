#pragma once
// Native-messaging frames as a browser sends them, for process tests of host mode.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnu::testing {

// `body` behind its length in 4 bytes of the machine's byte order.
inline std::string frame(std::string_view body) {
  auto length = static_cast<std::uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&length), 4) + std::string(body);
}

}  // namespace tarnu::testing
