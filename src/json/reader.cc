#include "json/reader.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "json/scanner.h"

namespace tarnu::json {
namespace {

enum class Build { Everything, Nothing, NamedMembers };

// Line and column (both from 1; the column counts characters) of a byte offset in `text`.
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// Offset of the bracket that opens the MAX_DEPTH-th level, outside strings.
std::size_t too_deep_offset(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= MAX_DEPTH) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

class Handler : public nlohmann::json_sax<Value> {
 public:
  Handler(std::string_view text, Build build, DuplicateNames duplicates,
          std::initializer_list<std::string_view> names = {})
      : text_(text), build_(build), duplicates_(duplicates), names_(names) {}

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(std::move(v)); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skipped_ > 0 || stack_.empty()) return true;
    Value& object = *stack_.back();
    if (duplicates_ == DuplicateNames::Reject && object.contains(k)) {
      error_ = fmt::format("duplicate member name \"{}\"{}", k, position_text(text_, duplicate_offset(k)));
      return false;
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 2: <why>";
    // keep the why and give our own position: the start of the offending token.
    auto colon = what.find(": ");
    std::string why = colon == std::string::npos ? what : what.substr(colon + 2);
    std::size_t start = position >= last_token.size() ? position - last_token.size() : 0;
    if (why.find("unexpected end of input") != std::string::npos) start = text_.size();
    error_ = why + position_text(text_, start);
    return false;
  }

  void fail(std::string error) { error_ = std::move(error); }

  std::string error() {
    return error_.empty() ? std::string("invalid JSON") + position_text(text_, 0) : error_;
  }
  Value& root() { return root_; }
  Value::value_t kind() const { return kind_; }

 private:
  // Whether the value that starts now is built, and where it goes.
  bool wanted() const {
    if (skipped_ > 0) return false;
    switch (build_) {
      case Build::Everything: return true;
      case Build::Nothing: return false;
      case Build::NamedMembers:
        if (depth_ == 0) return true;  // the top-level container itself (members decided below)
        if (stack_.size() == 1 && depth_ == 1)
          return std::find(names_.begin(), names_.end(), key_) != names_.end();
        return !stack_.empty();
    }
    return false;
  }

  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Value& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  template <typename T>
  bool scalar(T&& v) {
    if (depth_ == 0) kind_ = Value(v).type();
    if (wanted() && !(build_ == Build::NamedMembers && depth_ == 0)) place(Value(std::forward<T>(v)));
    return true;
  }

  bool open(Value&& container) {
    bool build = wanted();
    if (depth_ == 0) {
      kind_ = container.type();
      if (build_ == Build::NamedMembers && !container.is_object()) build = false;
    }
    if (++depth_ >= MAX_DEPTH) {
      error_ = "arrays and objects nested too deep" + position_text(text_, too_deep_offset(text_));
      return false;
    }
    if (build) {
      stack_.push_back(place(std::move(container)));
    } else {
      ++skipped_;
    }
    return true;
  }

  bool close() {
    --depth_;
    if (skipped_ > 0) {
      --skipped_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  std::size_t duplicate_offset(const std::string& k) const {
    // Best effort: the last occurrence of the quoted name so far is the repeated one.
    std::string quoted = "\"" + k + "\"";
    auto pos = text_.rfind(quoted);
    return pos == std::string_view::npos ? 0 : pos;
  }

  std::string_view text_;
  Build build_;
  DuplicateNames duplicates_;
  std::initializer_list<std::string_view> names_;
  Value root_;
  Value::value_t kind_ = Value::value_t::null;
  std::vector<Value*> stack_;
  std::string key_;
  int depth_ = 0;
  int skipped_ = 0;
  std::string error_;
};

bool run(std::string_view text, Handler& handler) {
  try {
    if (!Value::sax_parse(text.begin(), text.end(), &handler, nlohmann::detail::input_format_t::json,
                          /*strict=*/true)) {
      return false;
    }
  } catch (const std::exception&) {
    // The parser reports through the handler; anything thrown (allocation) counts as a failure.
    return false;
  }
  // nlohmann's lexer takes a NUL byte for the end of the input. Strings cannot hold one raw, so a
  // NUL left in an accepted text follows the value: refuse it like any other trailing character.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    handler.fail("syntax error while parsing value - unexpected NUL byte; expected end of input" +
                 position_text(text, nul));
    return false;
  }
  return true;
}

}  // namespace

std::expected<Value, std::string> read(std::string_view text, DuplicateNames duplicates) {
  Handler handler(text, Build::Everything, duplicates);
  if (!run(text, handler)) return std::unexpected(handler.error());
  return std::move(handler.root());
}

std::expected<void, std::string> validate(std::string_view text) {
  // The scanner settles valid texts without the parser's token copies; the parser has the last
  // word on everything the scanner refuses, and describes the problem.
  Scanned scanned;
  if (scan(text, {}, scanned)) return {};
  Handler handler(text, Build::Nothing, DuplicateNames::Allow);
  if (!run(text, handler)) return std::unexpected(handler.error());
  return {};
}

std::expected<TopLevel, std::string> read_members(std::string_view text,
                                                  std::initializer_list<std::string_view> names) {
  // A large message is mostly one long string: the parser would copy each token (twice) while
  // reading it, so the scanner checks the text and only the wanted members are parsed.
  Scanned scanned;
  if (scan(text, names, scanned) && (scanned.first == '{' || scanned.first == '[')) {
    TopLevel top;
    top.kind = scanned.first == '{' ? Value::value_t::object : Value::value_t::array;
    bool complete = true;
    for (std::size_t i = 0; i < names.size() && top.kind == Value::value_t::object; ++i) {
      if (!scanned.values[i]) continue;
      auto member = read(*scanned.values[i]);
      if (!member) {
        complete = false;
        break;
      }
      top.members[std::string(names.begin()[i])] = std::move(*member);
    }
    if (complete) return top;
  }
  Handler handler(text, Build::NamedMembers, DuplicateNames::Allow, names);
  if (!run(text, handler)) return std::unexpected(handler.error());
  TopLevel top;
  top.kind = handler.kind();
  if (top.kind == Value::value_t::object) top.members = std::move(handler.root());
  return top;
}

}  // namespace tarnu::json
