#include "cli/completion.h"

#include <gtest/gtest.h>

namespace tarnu::cli {
namespace {

TEST(Completion, DownloadsWithTheirNamesShownSafely) {
  const auto reply = json::Value::parse(R"({"downloads":[
    {"id":"12","fileName":"a.iso","status":"paused"},
    {"id":"13","fileName":"evil\u001b]0;x\u0007\tname\n2","status":"downloading"},
    {"id":"14"},
    {"id":"two words","fileName":"x"},
    {"id":"\u001b[2J","fileName":"x"},
    {"id":15,"fileName":"a number"},
    {"id":"","fileName":"empty"},
    {"id":"16","fileName":"\u202Eosi.exe","status":"completed"},
    {"id":"17","fileName":"0123456789012345678901234567890123456789012345678901234567890123456789"}
  ],"total":9})");
  EXPECT_EQ(completion_lines(CompletionKind::Downloads, reply),
            "12\ta.iso (paused)\n"
            "13\tevil\uFFFD]0;x\uFFFD\uFFFDname\uFFFD2 (downloading)\n"
            "14\t\n"
            "16\t\uFFFDosi.exe (completed)\n"
            "17\t01234567890123456789012345678901234567890123456789012345678\u2026\n");
  EXPECT_EQ(completion_lines(CompletionKind::Downloads, json::Value::parse(R"({"downloads":"no"})")), "");
}

TEST(Completion, QueuesByName) {
  const auto reply = json::Value::parse(R"({"queues":[
    {"id":"1","name":"main","running":true},
    {"id":"2","name":"night","running":false},
    {"id":"3","name":"two words"},
    {"id":"4","name":"t\u0007b"},
    {"id":"5"}
  ]})");
  EXPECT_EQ(completion_lines(CompletionKind::Queues, reply), "main\trunning\nnight\tstopped\n");
}

}  // namespace
}  // namespace tarnu::cli
