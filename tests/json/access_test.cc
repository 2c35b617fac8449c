#include "json/access.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace tarnu::json {
namespace {

TEST(JsonAccess, MembersOfAnyShape) {
  auto value =
      read(R"({"n":7,"neg":-1,"big":18446744073709551615,"f":20.0,"e":1e2,"s":"x","t":true,"z":null})");
  ASSERT_TRUE(value);
  const Value& v = *value;

  EXPECT_EQ(find_member(v, "n"), &v["n"]);
  EXPECT_EQ(find_member(v, "missing"), nullptr);
  EXPECT_EQ(find_member(Value::array({1}), "n"), nullptr);
  EXPECT_EQ(find_member(Value("n"), "n"), nullptr);
  EXPECT_TRUE(member(v, "missing").is_null());
  EXPECT_TRUE(member(Value(3), "n").is_null());
  EXPECT_TRUE(member(member(member(v, "s"), "a"), "b").is_null());  // chains never fail
  EXPECT_NE(find_member(v, "z"), nullptr);                          // present, and null

  EXPECT_EQ(as_count(member(v, "n")), 7u);
  EXPECT_EQ(as_count(member(v, "big")), 18446744073709551615u);
  EXPECT_EQ(as_count(Value(0)), 0u);
  for (const char* key : {"neg", "f", "e", "s", "t", "z", "missing"})
    EXPECT_EQ(as_count(member(v, key)), std::nullopt) << key;

  EXPECT_EQ(as_text(member(v, "s")), "x");
  EXPECT_EQ(as_text(Value("")), "");
  for (const char* key : {"n", "t", "z", "missing"}) EXPECT_EQ(as_text(member(v, key)), std::nullopt) << key;

  EXPECT_TRUE(is_true(member(v, "t")));
  for (const char* key : {"n", "s", "z", "missing"}) EXPECT_FALSE(is_true(member(v, key))) << key;
  EXPECT_FALSE(is_true(Value(false)));
}

}  // namespace
}  // namespace tarnu::json
