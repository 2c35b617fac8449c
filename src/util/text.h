#pragma once
// Small text helpers shared by every mode: UTF-8, white space, letter case, durations.
#include <chrono>
#include <string>
#include <string_view>

namespace tarnu::util {

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when it starts with an
// invalid one (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view s);

// Length of the invalid sequence at the start of `s` that one U+FFFD stands for: the longest start
// of a well-formed sequence that is cut short (so "\xE2\x82" is one), else one byte. `s` must start
// with an invalid sequence (utf8_sequence_length(s) == 0) and not be empty.
std::size_t utf8_invalid_length(std::string_view s);

bool is_valid_utf8(std::string_view s);

// `s` with each invalid sequence replaced by U+FFFD, as utf8_invalid_length() cuts them (the usual
// lossy decoding: "a\xFF\xE2\x82b" becomes "a\uFFFD\uFFFDb").
std::string lossy_utf8(std::string_view s);

// Appends lossy_utf8(s) to `out`.
void append_lossy_utf8(std::string& out, std::string_view s);

// Number of Unicode scalar values in a valid UTF-8 text (an invalid byte counts as one).
std::size_t utf8_length(std::string_view s);

// `text` as it may be shown to a person: each control character (C0, DEL and C1, which a terminal
// reads as commands, ESC and CSI among them), each bidirectional control (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069, which reorder what is seen) and each invalid UTF-8 sequence
// becomes U+FFFD. Everything from outside the program goes through it on its way to a person.
std::string printable(std::string_view text);

// The columns a terminal gives `text`: two for each wide or full-width character, none for a
// combining mark, one for anything else (an invalid byte included).
std::size_t display_width(std::string_view text);

// The length in bytes and the columns of the character at the start of `text` (not empty), as
// display_width() counts them: an invalid byte is one character of one column.
struct Character {
  std::size_t length;
  std::size_t columns;
};
Character character_at(std::string_view text);

// The longest start of `text`, cut between characters, that takes at most `columns` columns.
std::string_view take_columns(std::string_view text, std::size_t columns);

// `text` cut to `columns` columns, ending in an ellipsis ("\u2026") when something was cut.
std::string fit_columns(std::string_view text, std::size_t columns);

// `s` without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode(std::string_view s);

// `s` without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim_ascii(std::string_view s);

// `s` with the ASCII letters lowered; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// A duration as the log writes it: a decimal number in the largest of s, ms, µs and ns that keeps
// its integer part above zero, without trailing zeros (1.5s, 83.204ms, 12µs, 0ns).
std::string duration_text(std::chrono::nanoseconds d);

// `text` padded with blanks to `width` Unicode scalar values, on the right (left-aligned) or on the
// left (right-aligned); a longer text is returned whole.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace tarnu::util
