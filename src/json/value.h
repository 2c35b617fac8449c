#pragma once
// The one JSON value type of the program. Objects are std::map, so members are kept (and written) in
// ascending byte order of their names; integers keep their signed or unsigned 64-bit kind.
#include <nlohmann/json.hpp>

namespace tarnu::json {

using Value = nlohmann::json;

}  // namespace tarnu::json
