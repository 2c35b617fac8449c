#include "mcp/progress.h"

#include <gtest/gtest.h>

#include <span>
#include <utility>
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

struct Poll {
  std::chrono::milliseconds at;
  const char* download;
};

// What a reporter sends for polls 800 ms apart (and a little more: the poll itself takes time), as
// follow_download makes them: (progress, total or -1) of each notification.
std::vector<std::pair<double, double>> sent_for(std::span<const Poll> polls) {
  std::vector<std::pair<double, double>> sent;
  ProgressReporter reporter(json::Value("t"), [&](const json::Value& message) {
    EXPECT_EQ(message["params"]["progressToken"], "t");
    const auto& params = message["params"];
    sent.emplace_back(params["progress"].get<double>(),
                      params.contains("total") ? params["total"].get<double>() : -1.0);
  });
  const auto start = ProgressReporter::Clock::time_point{} + 1h;
  for (const auto& poll : polls) reporter.saw(parse(poll.download), start + poll.at);
  return sent;
}

// Each poll that saw the download move is heard (about once a second); one that saw it stand or go
// back is not, and two polls closer than the gap give one notification.
TEST(ProgressReporter, EveryPollThatMovesOnlyGrowing) {
  const Poll polls[] = {
      {0ms, R"({"status":"queued"})"},  // nothing known: nothing said
      {810ms, R"({"percent":0})"},      // the first known progress goes out at once
      {1620ms, R"({"percent":10})"},    // sent
      {2000ms, R"({"percent":15})"},    // too soon after the last
      {2430ms, R"({"percent":20})"},    // sent
      {3240ms, R"({"percent":5})"},     // went back: not below what was sent
      {4050ms, R"({"percent":20})"},    // stands: nothing new
      {4860ms, R"({"percent":20.5})"},  // sent
  };
  EXPECT_EQ(sent_for(polls),
            (std::vector<std::pair<double, double>>{{0, 100}, {10, 100}, {20, 100}, {20.5, 100}}));
}

// An unknown size (the app says 0, and a percent of 0): the bytes done carry the progress, without a
// total. Bytes that come before the percent keep the wait on bytes when the percent appears.
TEST(ProgressReporter, OneScalePerWaitThatMovesWithTheBytes) {
  const Poll unknown_size[] = {
      {0ms, R"({"percent":0,"size":0,"downloaded":0})"},
      {810ms, R"({"percent":0,"size":0,"downloaded":1048576})"},
      {1620ms, R"({"percent":0,"size":0,"downloaded":2097152})"},
  };
  EXPECT_EQ(sent_for(unknown_size),
            (std::vector<std::pair<double, double>>{{0, -1}, {1048576, -1}, {2097152, -1}}));
  const Poll percent_later[] = {
      {0ms, R"({"downloaded":1000})"},
      {810ms, R"({"downloaded":2000})"},
      {1620ms, R"({"downloaded":3000,"percent":30,"size":10000})"},
      {2430ms, R"({"percent":40,"size":10000})"},
  };
  EXPECT_EQ(sent_for(percent_later),
            (std::vector<std::pair<double, double>>{{1000, -1}, {2000, -1}, {3000, 10000}, {4000, 10000}}));
}

}  // namespace
}  // namespace tarnu::mcp
