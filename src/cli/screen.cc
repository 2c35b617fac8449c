#include "cli/screen.h"

#include <fmt/format.h>

#include "util/text.h"

namespace tarnu::cli {
namespace {

std::string_view sgr(Style style, Colour colour) {
  const bool c = colour == Colour::On;
  switch (style) {
    case Style::Plain:
      return "\x1b[0m";
    case Style::Bold:
      return "\x1b[0;1m";
    case Style::Reverse:
      return "\x1b[0;7m";
    case Style::Dim:
      return "\x1b[0;2m";
    case Style::Green:
      return c ? "\x1b[0;32m" : "\x1b[0m";
    case Style::Red:
      return c ? "\x1b[0;31m" : "\x1b[0m";
    case Style::Yellow:
      return c ? "\x1b[0;33m" : "\x1b[0m";
    case Style::Cyan:
      return c ? "\x1b[0;36m" : "\x1b[0m";
  }
  return "\x1b[0m";
}

// Writes cells [from, to] of `row`, the cursor being at `from` already.
// `current` is the attributes last sent: styles that look the same (a colour without colour) send nothing.
void write_cells(const Frame& frame, std::size_t row, std::size_t from, std::size_t to, Colour colour,
                 std::string_view& current, std::string& out) {
  for (std::size_t c = from; c <= to; ++c) {
    const Cell& cell = frame.at(row, c);
    if (cell.text.empty()) continue;  // covered by the wide character before it
    if (std::string_view wanted = sgr(cell.style, colour); wanted != current) {
      out += wanted;
      current = wanted;
    }
    out += cell.text;
  }
}

bool is_half(const Frame& f, std::size_t row, std::size_t column) {
  return f.at(row, column).text.empty();
}

}  // namespace

Frame::Frame(std::size_t rows, std::size_t columns)
    : rows_(rows), columns_(columns), cells_(rows * columns) {}

std::size_t Frame::put(std::size_t row, std::size_t column, std::string_view text, Style style,
                       std::size_t limit) {
  if (row >= rows_ || column >= columns_) return 0;
  const std::size_t end = column + std::min(limit, columns_ - column);
  std::size_t at = column;
  Cell* last = nullptr;  // the cell a combining mark joins
  while (!text.empty()) {
    auto [length, width] = util::character_at(text);
    std::string_view character = text.substr(0, length);
    text.remove_prefix(length);
    if (width == 0) {
      if (last != nullptr) last->text += character;
      continue;
    }
    if (at + width > end) {
      // A wide character cut in half would push the row's end out: a blank takes its place.
      if (at < end) cells_[row * columns_ + at++] = Cell{" ", style};
      break;
    }
    Cell* cells = &cells_[row * columns_];
    // Overwriting half of a wide character blanks its other half.
    if (cells[at].text.empty() && at > 0) cells[at - 1] = Cell{" ", cells[at - 1].style};
    last = &cells[at];
    *last = Cell{std::string(character), style};
    for (std::size_t i = 1; i < width; ++i) cells[at + i] = Cell{"", style};
    at += width;
    if (at < columns_ && cells[at].text.empty()) cells[at] = Cell{" ", cells[at].style};
  }
  return at - column;
}

void Frame::paint(std::size_t row, Style style) {
  if (row >= rows_) return;
  for (std::size_t c = 0; c < columns_; ++c) cells_[row * columns_ + c].style = style;
}

std::string frame_update(const Frame& before, const Frame& after, Colour colour) {
  std::string out;
  const std::string_view plain = sgr(Style::Plain, colour);
  std::string_view current = plain;
  const bool whole = before.rows() != after.rows() || before.columns() != after.columns();
  if (whole) out += "\x1b[H\x1b[2J";
  for (std::size_t r = 0; r < after.rows(); ++r) {
    std::size_t first = 0, last = after.columns();  // last == columns: the row is unchanged
    if (whole) {
      last = after.columns() == 0 ? after.columns() : after.columns() - 1;
    } else {
      std::size_t c = 0;
      while (c < after.columns() && before.at(r, c) == after.at(r, c)) ++c;
      if (c == after.columns()) continue;
      first = c;
      last = after.columns() - 1;
      while (last > first && before.at(r, last) == after.at(r, last)) --last;
      // Never start or end inside a wide character, old or new.
      while (first > 0 && (is_half(before, r, first) || is_half(after, r, first))) --first;
      while (last + 1 < after.columns() && (is_half(before, r, last + 1) || is_half(after, r, last + 1)))
        ++last;
    }
    if (after.columns() == 0) continue;
    // The bottom-right cell is never written: on some terminals the character there scrolls the
    // screen. The views keep it blank.
    if (r + 1 == after.rows() && last + 1 == after.columns()) {
      if (last == first) continue;
      --last;
    }
    out += fmt::format("\x1b[{};{}H", r + 1, first + 1);
    write_cells(after, r, first, last, colour, current, out);
  }
  if (out.empty()) return out;  // nothing changed: nothing to send
  if (current != plain) out += plain;
  // The terminal's attributes are unknown at the start (another program, a crash): reset them first.
  std::string update;
  update.reserve(plain.size() + out.size());
  update.append(plain);
  update.append(out);
  return update;
}

}  // namespace tarnu::cli
