#include "json/scanner.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"

namespace tarnu::json {
namespace {

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The scanner must never accept what the parser refuses, and should accept what it accepts.
TEST(JsonScanner, AgreesWithTheParser) {
  const std::string texts[] = {
      "{}", "[]", " \t\r\n{\"a\" : [1, -0, 0.5, -1.5e+3, 2E-2, true, false, null, \"\"]} \n", "\"x\"", "0",
      "-12", "18446744073709551615", "18446744073709551616", "123456789012345678901234567890", "1e308",
      "1e309", "-1e400", "1.5e-400", R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", nested(127), nested(128), "{\"a\":" + nested(126) + "}",
      "{\"a\":" + nested(127) + "}",
      // refused
      "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\"}", "{a:1}", "[01]", "[1.]", "[.5]", "[-]", "[1e]",
      "[+1]", "tru", "nul", "[true false]", "{} {}", "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\uD800\"",
      "\"\\uDC00\"", "\"\\uD800\\u0041\"", "\"a\x01\"", "\"\xff\"", "\"\xc0\x80\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "NaN", "[Infinity]", "'a'", "/*c*/1"};
  for (const std::string& text : texts) {
    Scanned scanned;
    EXPECT_EQ(scan(text, {}, scanned), read(text).has_value()) << text;
  }
  // Stricter than the parser: a byte order mark, and anything after a NUL byte.
  for (const std::string& text : {std::string("\xef\xbb\xbf{}"), std::string("[1]\0x", 5)}) {
    Scanned scanned;
    EXPECT_FALSE(scan(text, {}, scanned)) << text;
  }
}

// Long strings are checked several bytes at a time: every byte that ends a plain run must be seen at
// every place, in long runs and short ones.
TEST(JsonScanner, SeesEveryStopByteInLongStrings) {
  const std::string stops[] = {"\"",     "\\n",      "\\u00e9", std::string(1, '\x01'), std::string(1, '\x1f'),
                               "\x7f",    "\xc3\xa9",  "\xff",    std::string(1, '\0'),  "\\",
                               "\xe2\x82"};
  for (const std::string& stop : stops) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = "[\"" + std::string(before, 'a') + stop + std::string(after, ' ') + "\"]";
        Scanned scanned;
        EXPECT_EQ(scan(text, {}, scanned), read(text).has_value()) << before << " " << after << " " << text;
      }
    }
  }
}

TEST(JsonScanner, FindsTheLastTopLevelMemberOfEachName) {
  Scanned scanned;
  ASSERT_TRUE(scan(R"({"id":1,"x":{"id":2},"\u0069d":[3, 4],"type":"t","i\u0064x":0})",
                   {"id", "type", "noLaunch"}, scanned));
  EXPECT_EQ(scanned.first, '{');
  ASSERT_EQ(scanned.values.size(), 3u);
  EXPECT_EQ(scanned.values[0], "[3, 4]");
  EXPECT_EQ(scanned.values[1], "\"t\"");
  EXPECT_EQ(scanned.values[2], std::nullopt);
}

TEST(JsonReadMembers, BuildsOnlyTheNamedMembersOfLargeTexts) {
  const std::string big =
      R"({"pad":")" + std::string(1 << 20, 'x') + R"(","id":"r1","type":"t","noLaunch":true})";
  auto top = read_members(big, {"id", "type", "noLaunch"});
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->kind, Value::value_t::object);
  EXPECT_EQ(write(top->members), R"({"id":"r1","noLaunch":true,"type":"t"})");

  auto array = read_members("[" + std::string(1000, ' ') + "1]", {"id"});
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->kind, Value::value_t::array);
  EXPECT_EQ(write(array->members), "{}");

  auto bad = read_members(big.substr(0, big.size() - 1), {"id"});
  ASSERT_FALSE(bad.has_value());
  // The end of input, one column past the last character.
  EXPECT_TRUE(bad.error().ends_with(" at line 1 column " + std::to_string(big.size()))) << bad.error();
}

}  // namespace
}  // namespace tarnu::json
