#pragma once
// Byte counts and speed limits for people, in powers of 1024 (KB, MB, GB, TB).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu::control {

// "512 B", "1.2 KB", "100 KB", "5120 TB".
std::string format_size(double bytes);

// `x` rounded to a whole number, halves away from zero, exactly as std::round does. Written here
// because std::round is the one function the program would need from the maths library, which every
// start would then have to load.
double round_half_away(double x);

// Bytes per second from "2M", "500K", "1.5 MB/s", "off" (0: no limit), or nothing when `text` is no rate.
std::optional<std::uint64_t> parse_rate(std::string_view text);

}  // namespace tarnu::control
