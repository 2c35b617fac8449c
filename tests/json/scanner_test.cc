#include "json/scanner.h"

#include <gtest/gtest.h>

#include <span>

#include "json/reader.h"
#include "json/writer.h"

namespace tarnu::json {
namespace {

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The scanner must never accept what the parser refuses, and should accept what it accepts.
TEST(JsonScanner, AgreesWithTheParser) {
  const std::string valid[] = {
      "{}", "[]", " \t\r\n{\"a\" : [1, -0, 0.5, -1.5e+3, 2E-2, true, false, null, \"\"]} \n", "\"x\"", "0",
      "-12", "18446744073709551615", "18446744073709551616", "123456789012345678901234567890", "1e308",
      "1.5e-400", R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
      nested(127), "{\"a\":" + nested(126) + "}",
      // the first and last of each range of UTF-8 sequences and of surrogates
      "\"\xc2\x80\xdf\xbf\"", "\"\xe0\xa0\x80\"", "\"\xed\x9f\xbf\"", "\"\xee\x80\x80\"",
      "\"\xf0\x90\x80\x80\"", "\"\xf4\x8f\xbf\xbf\"", "\"\\uD800\\uDC00\\uDBFF\\uDFFF\\uD7FF\\uE000\""};
  const std::string invalid[] = {
      "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\"}", "{a:1}", "[01]", "[1.]", "[.5]", "[-]", "[1e]",
      "[+1]", "tru", "nul", "[true false]", "{} {}", "\"abc", "\"\\x\"", "\"\\u12\"", "1e309", "-1e400",
      "NaN", "[Infinity]", "'a'", "/*c*/1", nested(128), "{\"a\":" + nested(127) + "}",
      // surrogates alone or in a wrong pair, bytes that are no UTF-8
      "\"\\uD800\"", "\"\\uDC00\"", "\"\\uD800\\u0041\"", "\"\\uDBFF\"", "\"\\uDFFF\"", "\"\\uD800\\uDBFF\"",
      "\"\\uDBFF\\uE000\"", "\"a\x01\"", "\"\xff\"", "\"\xc0\x80\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"\xc1\xbf\"", "\"\xe0\x9f\xbf\"", "\"\xf0\x8f\xbf\xbf\"",
      "\"\xf5\x80\x80\x80\"", "\"\xe2\x82\""};
  for (const auto& [texts, is_valid] : {std::pair{std::span<const std::string>(valid), true},
                                        std::pair{std::span<const std::string>(invalid), false}}) {
    for (const std::string& text : texts) {
      Scanned scanned;
      EXPECT_EQ(read(text).has_value(), is_valid) << text;
      EXPECT_EQ(scan(text, {}, scanned), is_valid) << text;
    }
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
  const std::string stops[] = {
      "\"",      "\\n",      "\\u00e9", std::string(1, '\x01'), std::string(1, '\x1f'),
      "\x7f",    "\xc3\xa9", "\xff",    std::string(1, '\0'),   "\\",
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
  using Found = std::vector<std::optional<std::string_view>>;
  struct Case {
    const char* name;
    std::string text;
    Found found;  // for "id", "type", "noLaunch"
  };
  const Case cases[] = {
      {"last, escaped names",
       R"({"id":1,"x":{"id":2},"\u0069d":[3, 4],"type":"t","i\u0064x":0})",
       {"[3, 4]", "\"t\"", std::nullopt}},
      // A reply could carry the id of a nested object.
      {"nested after", R"({"id":1,"params":{"id":2}})", {"1", std::nullopt, std::nullopt}},
      {"nested only",
       R"({"params":{"id":2,"type":[{"noLaunch":true}]}})",
       {std::nullopt, std::nullopt, std::nullopt}},
      // Six bytes of escape for each byte of the longest name still match.
      {"every byte escaped", R"({"\u0069\u0064":5})", {"5", std::nullopt, std::nullopt}},
      {"longest name escaped",
       R"({"\u006e\u006f\u004c\u0061\u0075\u006e\u0063\u0068":true})",
       {std::nullopt, std::nullopt, "true"}},
      {"an array", R"([{"id":1}])", {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    Scanned scanned;
    ASSERT_TRUE(scan(c.text, {"id", "type", "noLaunch"}, scanned)) << c.name;
    EXPECT_EQ(scanned.first, c.text[0]) << c.name;
    EXPECT_EQ(scanned.values, c.found) << c.name;
  }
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
