#include "control/progress.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace tarnu::control {
namespace {

TEST(ProgressStep, PercentFirstThenBytesDoneEachPartOnlyWhenKnown) {
  struct Case {
    const char* download;
    std::optional<double> progress;  // nothing: no step
    std::optional<double> total;
    const char* message;
  };
  const Case cases[] = {
      {R"({"percent":42,"size":1288490189,"speed":3565158,"downloaded":5})", 42, 100,
       "42.0 % of 1.2 GB at 3.4 MB/s"},
      {R"({"percent":7.25})", 7.25, 100, "7.2 %"},
      {R"({"percent":0,"speed":0,"size":"big"})", 0, 100, "0.0 %"},
      {R"({"downloaded":1572864,"size":4194304,"speed":1048576})", 1572864, 4194304,
       "1.5 MB of 4.0 MB at 1.0 MB/s"},
      {R"({"downloaded":2048})", 2048, std::nullopt, "2.0 KB"},
      {R"({"percent":"42","size":10,"speed":5})", std::nullopt, std::nullopt, ""},
      {R"(null)", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto step = progress_step(read_progress(*json::read(c.download)));
    ASSERT_EQ(step.has_value(), c.progress.has_value()) << c.download;
    if (!step) continue;
    EXPECT_EQ(step->progress, *c.progress) << c.download;
    EXPECT_EQ(step->total, c.total) << c.download;
    EXPECT_EQ(step->message, c.message) << c.download;
  }
}

}  // namespace
}  // namespace tarnu::control
