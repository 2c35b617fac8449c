#include "mcp/progress.h"

#include <gtest/gtest.h>

#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace tarnu::mcp {
namespace {

using namespace std::chrono_literals;

json::Value parse(std::string_view text) {
  return *json::read(text);
}

TEST(ProgressToken, StringOrIntegerOnly) {
  struct Case {
    const char* params;
    const char* token;  // written compactly; null: none
  };
  const Case cases[] = {
      {R"({"_meta":{"progressToken":"abc"}})", R"("abc")"},
      {R"({"_meta":{"progressToken":7}})", "7"},
      {R"({"_meta":{"progressToken":-7}})", "-7"},
      {R"({"_meta":{"progressToken":7.0}})", nullptr},
      {R"({"_meta":{"progressToken":null}})", nullptr},
      {R"({"_meta":{"progressToken":["a"]}})", nullptr},
      {R"({"_meta":"abc"})", nullptr},
      {R"({"name":"wait_for_download"})", nullptr},
      {R"("params")", nullptr},
  };
  for (const auto& c : cases) {
    auto token = progress_token(parse(c.params));
    if (c.token == nullptr)
      EXPECT_FALSE(token) << c.params;
    else
      EXPECT_EQ(token ? json::write(*token) : "none", c.token) << c.params;
  }
}

TEST(ProgressNotification, ExactLine) {
  EXPECT_EQ(json::write(progress_notification("t", {42.5, 100.0, "42.5 % of 1.0 GB"})),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"42.5 % of 1.0 GB",)"
            R"("progress":42.5,"progressToken":"t","total":100.0}})");
  EXPECT_EQ(json::write(progress_notification(9, {2048, std::nullopt, "2.0 KB"})),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"2.0 KB",)"
            R"("progress":2048.0,"progressToken":9}})");
}

// Polls 800 ms apart, as follow_download makes them: a notification only when the progress grew past
// the last one sent and a second has gone since.
TEST(ProgressReporter, OnlyGrowingProgressAndAtMostOncePerSecond) {
  std::vector<double> sent;
  ProgressReporter reporter(json::Value("t"), [&](const json::Value& message) {
    EXPECT_EQ(message["params"]["progressToken"], "t");
    sent.push_back(message["params"]["progress"].get<double>());
  });
  const auto start = ProgressReporter::Clock::time_point{} + 1h;
  struct Poll {
    std::chrono::milliseconds at;
    const char* download;
  };
  const Poll polls[] = {
      {0ms, R"({"status":"queued"})"},  // nothing known: nothing said
      {800ms, R"({"percent":0})"},      // the first known progress goes out at once
      {1600ms, R"({"percent":10})"},    // 0.8 s later: too soon
      {2400ms, R"({"percent":20})"},    // sent
      {3200ms, R"({"percent":30})"},    // too soon
      {4000ms, R"({"percent":5})"},     // went back: not below what was sent
      {4800ms, R"({"percent":20})"},    // stands: nothing new
      {5600ms, R"({"percent":20.5})"},  // sent
  };
  for (const auto& poll : polls) reporter.saw(parse(poll.download), start + poll.at);
  EXPECT_EQ(sent, (std::vector<double>{0, 20, 20.5}));
}

}  // namespace
}  // namespace tarnu::mcp
