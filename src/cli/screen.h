#pragma once
// A full-screen picture as a grid of character cells, and the bytes that turn one picture on the
// terminal into the next: only the cells that changed are written, so a view that refreshes every
// second sends a few dozen bytes when little moved. Pure; single-threaded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu::cli {

// How a cell looks. The colours fall back to plain text when colour is off (NO_COLOR).
enum class Style : std::uint8_t { Plain, Bold, Reverse, Dim, Green, Red, Yellow, Cyan };

enum class Colour { On, Off };

struct Cell {
  // One character and the combining marks after it; empty for the right half of a wide character.
  std::string text = " ";
  Style style = Style::Plain;
  bool operator==(const Cell&) const = default;
};

class Frame {
 public:
  Frame() = default;
  Frame(std::size_t rows, std::size_t columns);

  std::size_t rows() const { return rows_; }
  std::size_t columns() const { return columns_; }
  const Cell& at(std::size_t row, std::size_t column) const { return cells_[row * columns_ + column]; }

  // Writes `text` (already made printable) from `column` of `row` in `style`, cut at `limit` columns
  // (and at the right edge). A wide character that would not fit whole leaves a blank instead, so a
  // row never spills. Returns the columns written.
  std::size_t put(std::size_t row, std::size_t column, std::string_view text, Style style,
                  std::size_t limit = SIZE_MAX);
  // Gives every cell of `row` the style `style` (a selected row, a title bar).
  void paint(std::size_t row, Style style);

 private:
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
  std::vector<Cell> cells_;
};

// The bytes that make a terminal showing `before` show `after`: the changed stretch of each row that
// changed, after a cursor move. When `before` has another size (or is empty), the screen is cleared
// and `after` written whole. Leaves the attributes reset.
std::string frame_update(const Frame& before, const Frame& after, Colour colour);

}  // namespace tarnu::cli
