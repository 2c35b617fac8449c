#pragma once
// Reading values of any shape, as the app and agents send them: a member that is missing, or of
// another JSON type than the reader expects, reads as absent. Pure; safe from any number of threads.
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.h"

namespace tarnu::json {

// The member `key` of `value`, or nullptr when `value` is no object or has no such member.
const Value* find_member(const Value& value, std::string_view key);

// The member `key` of `value`, or a null value when find_member() finds none.
const Value& member(const Value& value, std::string_view key);

// `value` as a count: an integer that is not negative. A number read with a fraction or an exponent
// (20.0, 1e2) is no count.
std::optional<std::uint64_t> as_count(const Value& value);

// `value` as text, when it is a string; the view lives as long as `value`.
std::optional<std::string_view> as_text(const Value& value);

// Whether `value` is the boolean true.
bool is_true(const Value& value);

}  // namespace tarnu::json
