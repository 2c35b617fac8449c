#pragma once
// Byte counts and speed limits for people, in powers of 1024 (KB, MB, GB, TB).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu::control {

// "512 B", "1.2 KB", "100 KB", "5120 TB".
std::string format_size(double bytes);

// Bytes per second from "2M", "500K", "1.5 MB/s", "off" (0: no limit), or nothing when `text` is no rate.
std::optional<std::uint64_t> parse_rate(std::string_view text);

}  // namespace tarnu::control
