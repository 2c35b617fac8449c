#include "json/access.h"

namespace tarnu::json {

const Value* find_member(const Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const Value& member(const Value& value, std::string_view key) {
  static const Value NONE;
  const Value* found = find_member(value, key);
  return found ? *found : NONE;
}

std::optional<std::uint64_t> as_count(const Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string_view> as_text(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>());
}

bool is_true(const Value& value) {
  return value.is_boolean() && value.get<bool>();
}

}  // namespace tarnu::json
