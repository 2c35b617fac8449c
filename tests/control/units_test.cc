#include "control/units.h"

#include <gtest/gtest.h>

namespace tarnu::control {
namespace {

TEST(FormatSize, RoundsAndStepsThroughTheUnits) {
  struct Case {
    double bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023.4, "1023 B"},
      {1023.5, "1024 B"},  // halves away from zero below 1 KB
      {1023.6, "1024 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: a tie goes to the even digit
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},  // 1.75: to the even digit again
      {102400, "100 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {5.5 * 1073741824.0, "5.5 GB"},
      {5 * 1125899906842624.0, "5120 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(ParseRate, ReadsWhatPeopleType) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> rate;
  } cases[] = {
      {"2M", 2097152},
      {"500K", 512000},
      {"1.5 MB/s", 1572864},
      {"2 MiB/s", 2097152},
      {"100kbps", 102400},
      {"750", 750},
      {"+3k", 3072},
      {"1e3", 1000},
      {"0.5", 1},  // halves away from zero
      {" OFF ", 0},
      {" Unlimited ", 0},
      {"none", 0},
      {"0k", 0},
      {"1g", 1073741824},
      {"1e30g", 18446744073709551615ull},
      {"-1M", std::nullopt},
      {"fast", std::nullopt},
      {"M", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rate(c.text), c.rate) << c.text;
}

}  // namespace
}  // namespace tarnu::control
