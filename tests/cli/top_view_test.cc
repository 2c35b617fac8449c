/*
 * Draws top's screen into a Frame from a prepared TopState and compares its cells, with no
 * terminal involved. loaded makes the state from a JSON reply, draw_top lays it out for a size
 * given as rows, then columns, and line or lines reads the picture back. draw_top also corrects
 * the selection and the first visible row in the state, so a second drawing starts from what the
 * first one left.
 */
#include "cli/top_view.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/reader.h"
#include "util/text.h"

namespace tarnu::cli {
namespace {

// The right half of a wide character is a cell with empty text, so ten such characters fill 20
// columns but come back as ten characters.
std::string line(const Frame& f, std::size_t row) {
  std::string out;
  for (std::size_t c = 0; c < f.columns(); ++c) out += f.at(row, c).text;
  return out;
}

// The reply must be valid JSON, as the parse result is dereferenced at once.
TopState loaded(std::string_view reply) {
  TopState s;
  s.loaded = true;
  s.data = read_top_data(*json::read(reply));
  return s;
}

constexpr const char* TWO = R"({"downloads":[
  {"id":"2","fileName":"b\u001b[2J\u202e.iso","status":"downloading","size":4194304,"downloaded":1048576,
   "percent":25,"speed":1048576},
  {"id":"1","fileName":"\u6587\u6587\u6587\u6587\u6587\u6587\u6587\u6587\u6587\u6587","status":"paused",
   "size":1024,"percent":50}],"total":2})";

TEST(DrawTop, HeaderRowsAndKeysAtEachWidth) {
  TopState s = loaded(TWO);
  Frame wide = draw_top(s, {6, 100});
  EXPECT_TRUE(line(wide, 0).starts_with(" Tarnu  \u2193 1.0 MB/s  1 active  2 downloads  "));
  EXPECT_TRUE(wide.at(0, 99).style == Style::Reverse);
  // (4194304 - 1048576) / 1048576 leaves 3 s. A quarter of ten bar cells is 2.5, of which two are
  // drawn.
  EXPECT_EQ(line(wide, 2),
            "downloading b\uFFFD[2J\uFFFD.iso                    [##........]  25.0%       1.0 MB/4.0 MB  "
            "  1.0 MB/s     3s");
  // Without a downloaded member the size done comes from the percent: 50 % of 1024 is 512 B.
  EXPECT_EQ(line(wide, 3),
            "paused      \u6587\u6587\u6587\u6587\u6587\u6587\u6587\u6587\u6587\u6587          "
            "[#####.....]  50.0%        512 B/1.0 KB                   ");
  EXPECT_TRUE(wide.at(2, 0).style == Style::Reverse);  // the selection starts on the newest
  EXPECT_TRUE(wide.at(3, 0).style == Style::Yellow);
  EXPECT_TRUE(line(wide, 5).starts_with("\u2191\u2193/jk select  p pause  r resume  d remove  q quit  "));

  // At 40 columns: state, a name cut whole with an ellipsis, a short bar and the percent; nothing spills.
  Frame narrow = draw_top(s, {6, 40});
  EXPECT_EQ(line(narrow, 2), "downloading b\uFFFD[2J\uFFFD.iso    [#....]  25.0%");
  // The name has 13 columns and a gap: six wide characters take 12, the ellipsis the last one.
  EXPECT_EQ(line(narrow, 3), "paused      \u6587\u6587\u6587\u6587\u6587\u6587\u2026 [##...]  50.0%");
  EXPECT_EQ(narrow.at(5, 39).text, " ");  // the corner stays blank
}

// Every line of the picture, each padded to the width, trailing blank lines dropped.
std::vector<std::string> lines(const Frame& f) {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < f.rows(); ++r) out.push_back(line(f, r));
  while (!out.empty() && out.back() == std::string(f.columns(), ' ')) out.pop_back();
  return out;
}

// Pads by display columns, not bytes. The text must not be wider than the row: the subtraction is
// unsigned and would wrap.
std::string padded(std::string_view text, std::size_t columns) {
  return fmt::format("{}{}", text, std::string(columns - util::display_width(text), ' '));
}

TEST(DrawTop, TooSmallSaysWhatItNeedsInTheRoomThereIs) {
  struct Case {
    TerminalSize size;
    std::vector<std::string_view> said;
  };
  // Sizes are rows first, but the message says columns first. The full sentence wraps at words;
  // where it needs more lines than there are, as with 2 rows of 30, a shorter wording takes over.
  const Case cases[] = {
      {{10, 20}, {"The terminal is too", "small for top: it", "needs 40\u00d74, this one", "is 20\u00d710."}},
      {{10, 39}, {"The terminal is too small for top: it", "needs 40\u00d74, this one is 39\u00d710."}},
      {{3, 80}, {"The terminal is too small for top: it needs 40\u00d74, this one is 80\u00d73."}},
      {{2, 30}, {"top needs 40\u00d74, not 30\u00d72"}},
      {{1, 20}, {"top needs 40\u00d74"}},
      {{1, 5}, {"40\u00d74"}},  // the last column of the last row stays blank
  };
  for (const auto& c : cases) {
    TopState s = loaded(TWO);
    std::vector<std::string> want;
    for (auto said : c.said) want.push_back(padded(said, c.size.columns));
    EXPECT_EQ(lines(draw_top(s, c.size)), want) << c.size.rows << "x" << c.size.columns;
  }
}

TEST(DrawTop, HeaderLeavesOutWholePiecesWhenNarrow) {
  TopState s = loaded(TWO);
  // The pieces take 6 + 12 + 10 + 13 = 41 columns; with one column less the name goes.
  EXPECT_EQ(line(draw_top(s, {6, 41}), 0), " Tarnu  \u2193 1.0 MB/s  1 active  2 downloads");
  EXPECT_EQ(line(draw_top(s, {6, 40}), 0), padded(" \u2193 1.0 MB/s  1 active  2 downloads", 40));
  // The unit is chosen before rounding, hence 1024 MB/s and not 1.0 GB/s. With these counts the
  // download total would end at column 43, so it is dropped too.
  s.data.speed = 1023.9 * 1024 * 1024;
  s.data.active = 1000;
  s.data.total = 100000;
  EXPECT_EQ(line(draw_top(s, {6, 40}), 0), padded(" \u2193 1024 MB/s  1000 active", 40));
  s.problem = "Tarnu is not answering (asking again every second)";
  EXPECT_EQ(line(draw_top(s, {6, 40}), 0), padded(" Tarnu is not answering", 40));
  EXPECT_EQ(line(draw_top(s, {6, 60}), 0), padded(" Tarnu is not answering (asking again every second)", 60));
}

// While the app does not answer, the rows are of its last answer: no speed or time left as if live.
TEST(DrawTop, RowsOfAnOldAnswerShowNoSpeedOrTimeLeft) {
  TopState s = loaded(TWO);
  const std::string live = line(draw_top(s, {6, 100}), 2);
  ASSERT_TRUE(live.ends_with("  1.0 MB/s     3s"));
  s.problem = "Tarnu is not answering (asking again every second)";
  const std::string stale = line(draw_top(s, {6, 100}), 2);
  // Speed takes 12 columns and time left 7. Both are ASCII, so 19 bytes are 19 columns.
  EXPECT_EQ(stale, live.substr(0, live.size() - 19) + std::string(19, ' '));
  EXPECT_TRUE(stale.find("1.0 MB/4.0 MB") != std::string::npos);
}

TEST(DrawTop, SelectionStaysInSightAndWithinTheList) {
  std::string reply = R"({"downloads":[{"id":"0"})";
  for (int i = 1; i < 100; ++i) reply += fmt::format(R"(,{{"id":"{}"}})", i);
  reply += "]}";
  TopState s = loaded(reply);
  s.selected = 50;
  Frame f = draw_top(s, {10, 60});  // seven rows of downloads
  // Downloads 44 to 50 fill the seven rows. The list starts at screen row 2, which puts the
  // selected one on row 8.
  EXPECT_EQ(s.first, 44u);
  EXPECT_TRUE(f.at(8, 0).style == Style::Reverse);
  // Beyond the 100 downloads: the selection is pulled back to 99, and the first row becomes 99 - 6
  // = 93.
  s.selected = 500;
  draw_top(s, {10, 60});
  EXPECT_EQ(s.selected, 99u);
  EXPECT_EQ(s.first, 93u);
}

TEST(DrawTop, ProblemsQuestionsAndAnEmptyList) {
  TopState s = loaded(R"({"downloads":[],"total":0})");
  // The problem replaces the header and the question replaces the keys in the last row.
  s.problem = "Tarnu is not answering";
  s.question = "Take x off the list? y/n";
  Frame f = draw_top(s, {5, 40});
  EXPECT_TRUE(line(f, 0).starts_with(" Tarnu is not answering"));
  EXPECT_EQ(line(f, 2).substr(0, 13), "No downloads.");
  EXPECT_TRUE(line(f, 4).starts_with("Take x off the list? y/n"));
  s.problem.clear();
  EXPECT_TRUE(line(draw_top(s, {5, 80}), 0).starts_with(" Tarnu  \u2193 0 B/s  0 active  0 downloads"));
}

// Above a minute two units show, the second with two digits: 7380 s is 2 h and 180 s, so 2h03m.
// Negative times and 100 days give an empty text.
TEST(TimeLeft, Text) {
  EXPECT_EQ(time_left_text(0), "0s");
  EXPECT_EQ(time_left_text(59.4), "59s");
  EXPECT_EQ(time_left_text(185), "3m05s");
  EXPECT_EQ(time_left_text(7380), "2h03m");
  EXPECT_EQ(time_left_text(4 * 86400 + 7200), "4d02h");
  EXPECT_EQ(time_left_text(100 * 86400.0), "");
  EXPECT_EQ(time_left_text(-1), "");
}

}  // namespace
}  // namespace tarnu::cli
