#include "util/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tarnu::util {
namespace {

using std::chrono::nanoseconds;

TEST(DurationText, LargestUnitWithoutTrailingZeros) {
  struct Case {
    long long ns;
    std::string_view text;
  };
  static const Case CASES[] = {
      {1'500'000'000, "1.5s"},
      {83'204'000, "83.204ms"},
      {12'000, "12\xC2\xB5s"},
      {999, "999ns"},
      {0, "0ns"},
      {-5, "0ns"},
      {1'000'000'000, "1s"},
      {60'000'000'000, "60s"},
      {1'000'000'001, "1.000000001s"},
      {999'999'999, "999.999999ms"},
      {1'000, "1\xC2\xB5s"},
      {1'001, "1.001\xC2\xB5s"},
      {1'000'000, "1ms"},
      {20'010'000, "20.01ms"},
  };
  for (const auto& c : CASES) EXPECT_EQ(duration_text(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(TrimUnicode, WhiteSpacePropertyAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  static const Case CASES[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0x\xE2\x80\x83", "x"},                  // no-break space, em space
      {"\xE3\x80\x80\xE2\x80\xA8x y\xC2\x85", "x y"},  // ideographic space, line separator, NEL
      {"\x0B\x0C"
       "a",
       "a"},
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // zero-width space is no white space
      {"\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},  // nor is a byte order mark
      {"", ""},
      {" \xC2\xA0 ", ""},
      {"a\xFF ", "a\xFF"},  // an invalid byte is kept, not trimmed
      {" \x80", "\x80"},
      {"\xC2", "\xC2"},
  };
  for (const auto& c : CASES) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
  EXPECT_EQ(trim_ascii(" \t\xC2\xA0x\n"), "\xC2\xA0x");
}

TEST(LossyUtf8, ReplacesEachInvalidSequenceOnce) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  static const Case CASES[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82"
       "b",
       "\xEF\xBF\xBD"
       "b"},  // cut short: one
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: per byte
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : CASES) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in))) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), lossy_utf8(c.in) == c.in) << c.in;
  }
}

// What reaches a person: nothing that a terminal obeys or that reorders the text survives.
TEST(Printable, ControlsBidiAndInvalidBytesBecomeReplacements) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  static const Case CASES[] = {
      {"", ""},
      {"plain text, caf\u00e9 \u2013 \u4e2d \U0001F600", "plain text, caf\u00e9 \u2013 \u4e2d \U0001F600"},
      {std::string_view("a\0b", 3), "a\uFFFDb"},
      {"\x1b]0;title\x07", "\uFFFD]0;title\uFFFD"},
      {"\x1b[2J\x7f\n\t", "\uFFFD[2J\uFFFD\uFFFD\uFFFD"},
      {"\u0080\u009b\u009f\u00a0", "\uFFFD\uFFFD\uFFFD\u00a0"},
      {"x\x9by\xe2\x82", "x\uFFFDy\uFFFD"},  // a lone 0x9B is no UTF-8; neither is a cut sequence
      {"invoice\u202efdp.exe", "invoice\uFFFDfdp.exe"},
      {"\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069",
       "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      // Neighbours of the bidirectional controls are ordinary text.
      {"\u061b\u200d\u2029\u202f\u2065\u206a", "\u061b\u200d\u2029\u202f\u2065\u206a"},
  };
  for (const auto& c : CASES) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(DisplayWidth, WideTakesTwoCombiningNone) {
  struct Case {
    std::string_view text;
    std::size_t width;
  };
  static const Case CASES[] = {
      {"", 0},
      {"abc", 3},
      {"caf\u00e9", 4},
      {"cafe\u0301", 4},     // a combining acute accent
      {"e\u0300", 1},        // the first combining mark
      {"e\u036f\u0370", 2},  // the last of its block, then a Greek letter
      {"\u4e2d\u6587", 4},   // CJK
      {"\uac00\uff21", 4},   // Hangul syllable, full-width A
      {"\U0001F600", 2},     // an emoji
      {"\u2026\uFFFD", 2},   // ellipsis and the replacement character
      {"\xff", 1},           // an invalid byte shows as one replacement
  };
  for (const auto& c : CASES) EXPECT_EQ(display_width(c.text), c.width) << c.text;
  EXPECT_EQ(take_columns("\u4e2d\u6587x", 3), "\u4e2d");  // never half a wide character
  EXPECT_EQ(take_columns("\u4e2d\u6587x", 4), "\u4e2d\u6587");
  EXPECT_EQ(take_columns("e\u0301x", 1), "e\u0301");  // the mark stays with its letter
  EXPECT_EQ(take_columns("abc", 0), "");
  EXPECT_EQ(take_columns("abc", 9), "abc");
  EXPECT_EQ(fit_columns("abcd", 4), "abcd");  // fits: nothing cut, no ellipsis
  EXPECT_EQ(fit_columns("abcde", 4), "abc\u2026");
  EXPECT_EQ(fit_columns("\u4e2d\u6587x", 4), "\u4e2d\u2026");  // the ellipsis never splits a wide character
  EXPECT_EQ(fit_columns("abc", 0), "");
}

TEST(Padding, CountsScalarValues) {
  EXPECT_EQ(pad_right("ab", 5), "ab   ");
  EXPECT_EQ(pad_left("ab", 5), "   ab");
  EXPECT_EQ(pad_right("\xC3\xA9t\xC3\xA9", 5), "\xC3\xA9t\xC3\xA9  ");  // 3 characters, 5 bytes
  EXPECT_EQ(pad_left("\xF0\x9F\x98\x80", 3), "  \xF0\x9F\x98\x80");
  EXPECT_EQ(pad_right("\xE2\x80\x94", 1), "\xE2\x80\x94");
  EXPECT_EQ(pad_right("toolong", 3), "toolong");  // never cut
  EXPECT_EQ(pad_left("toolong", 3), "toolong");
  EXPECT_EQ(pad_left("", 2), "  ");
  EXPECT_EQ(utf8_length("a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80"), 4u);
}

TEST(AsciiLower, OnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Path/TO/File.JSON"), "path/to/file.json");
  EXPECT_EQ(ascii_lower("\xC3\x89"), "\xC3\x89");
}

}  // namespace
}  // namespace tarnu::util
