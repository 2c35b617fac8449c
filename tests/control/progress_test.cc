#include "control/progress.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace tarnu::control {
namespace {

// The first record that tells anything picks the scale: the bytes done when the app gives them (they
// grow whether or not the size is known), else the percent.
TEST(ProgressScale, BytesDoneFirstThenThePercent) {
  struct Case {
    const char* download;
    std::optional<ProgressScale> scale;
  };
  const Case cases[] = {
      {R"({"percent":0,"size":0,"downloaded":0})", ProgressScale::Bytes},
      {R"({"percent":42,"size":100})", ProgressScale::Percent},
      {R"({"downloaded":"5","percent":"42"})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(progress_scale(read_progress(*json::read(c.download))), c.scale) << c.download;
}

TEST(ProgressStep, OnItsScaleEachPartOnlyWhenKnown) {
  struct Case {
    const char* download;
    ProgressScale scale;
    std::optional<double> progress;  // nothing: no step
    std::optional<double> total;
    const char* message;
  };
  const auto bytes = ProgressScale::Bytes;
  const auto percent = ProgressScale::Percent;
  const Case cases[] = {
      {R"({"percent":42,"size":1288490189,"speed":3565158,"downloaded":541165879})", bytes, 541165879,
       1288490189, "42.0 % of 1.2 GB at 3.4 MB/s"},
      {R"({"percent":42,"size":1288490189,"speed":3565158,"downloaded":541165879})", percent, 42, 100,
       "42.0 % of 1.2 GB at 3.4 MB/s"},
      // An unknown size: 0, and a percent of 0 with it. The bytes done still move; no total.
      {R"({"percent":0,"size":0,"downloaded":3145728,"speed":1048576})", bytes, 3145728, std::nullopt,
       "3.0 MB at 1.0 MB/s"},
      {R"({"downloaded":2048})", bytes, 2048, std::nullopt, "2.0 KB"},
      // A record that lacks the scale's own figure counts on it when the size converts it.
      {R"({"percent":50,"size":4194304})", bytes, 2097152, 4194304, "50.0 % of 4.0 MB"},
      {R"({"percent":50})", bytes, std::nullopt, std::nullopt, ""},
      {R"({"downloaded":1048576,"size":4194304})", percent, 25, 100, "1.0 MB of 4.0 MB"},
      {R"({"downloaded":1048576,"size":0})", percent, std::nullopt, std::nullopt, ""},
      {R"({"percent":7.25})", percent, 7.25, 100, "7.2 %"},
      {R"({"percent":"42","size":10,"speed":5})", percent, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto step = progress_step(read_progress(*json::read(c.download)), c.scale);
    ASSERT_EQ(step.has_value(), c.progress.has_value()) << c.download;
    if (!step) continue;
    EXPECT_EQ(step->progress, *c.progress) << c.download;
    EXPECT_EQ(step->total, c.total) << c.download;
    EXPECT_EQ(step->message, c.message) << c.download;
  }
}

}  // namespace
}  // namespace tarnu::control
