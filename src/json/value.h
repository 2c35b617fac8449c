#pragma once
// The one JSON value type of the program. Objects are std::map, so members are kept (and written) in
// ascending byte order of their names; integers keep their signed or unsigned 64-bit kind.
#include <nlohmann/json.hpp>

namespace tarnu::json {

using Value = nlohmann::json;

// Empties `value` from its leaves up, allocating nothing. Value's own destructor first moves a
// container's elements onto a stack as large as the container and cannot report a failed
// allocation: when memory has run out, letting a large tree go that way ends the process. Nesting
// must be shallow enough for recursion (the reader's MAX_DEPTH is).
void dispose(Value& value) noexcept;

// Calls dispose() on a value when the scope ends, however it ends.
class DisposeAtExit {
 public:
  explicit DisposeAtExit(Value& value) : value_(value) {}
  ~DisposeAtExit() { dispose(value_); }
  DisposeAtExit(const DisposeAtExit&) = delete;
  DisposeAtExit& operator=(const DisposeAtExit&) = delete;

 private:
  Value& value_;
};

}  // namespace tarnu::json
