#include "json/value.h"

namespace tarnu::json {

void dispose(Value& value) noexcept {
  // Removing the last element of an array, or the first member of an object, whose own elements
  // are gone allocates nothing.
  if (value.is_array()) {
    auto& array = value.get_ref<Value::array_t&>();
    while (!array.empty()) {
      dispose(array.back());
      array.pop_back();
    }
  } else if (value.is_object()) {
    auto& object = value.get_ref<Value::object_t&>();
    while (!object.empty()) {
      dispose(object.begin()->second);
      object.erase(object.begin());
    }
  }
}

}  // namespace tarnu::json
