#include "protocol/reply.h"

#include <gtest/gtest.h>

#include "json/writer.h"

namespace tarnu::protocol {
namespace {

TEST(ErrorReply, CopiesTheIdAndOrdersTheMembers) {
  EXPECT_EQ(json::write(error_reply(nullptr, "bad_json", "invalid JSON: x")),
            R"({"error":{"code":"bad_json","message":"invalid JSON: x"},"id":null,"ok":false})");
  EXPECT_EQ(json::write(error_reply(json::Value::array({1, "a"}), "c", "m\n")),
            R"({"error":{"code":"c","message":"m\n"},"id":[1,"a"],"ok":false})");
}

}  // namespace
}  // namespace tarnu::protocol
