#include "json/value.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace tarnu::json {
namespace {

TEST(JsonDispose, EmptiesContainersLeavesScalars) {
  auto tree = read(R"({"a":[1,{"b":[[],{}],"c":"x"}],"d":{"e":null}})");
  ASSERT_TRUE(tree);
  dispose(*tree);
  EXPECT_EQ(*tree, Value::object());

  Value array = Value::array({Value::array({Value::array({1, 2})}), "s"});
  {
    DisposeAtExit release(array);
    EXPECT_EQ(array.size(), 2u);
  }
  EXPECT_EQ(array, Value::array());

  Value text = "kept";
  dispose(text);
  EXPECT_EQ(text, "kept");
}

}  // namespace
}  // namespace tarnu::json
