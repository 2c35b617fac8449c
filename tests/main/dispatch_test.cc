#include "main/dispatch.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace tarnu::entry {
namespace {

TEST(Usage, IsTheExactText) {
  EXPECT_EQ(USAGE_TEXT.size(), 851u);
  EXPECT_TRUE(USAGE_TEXT.starts_with("tarnu-native-host \xE2\x80\x94 Tarnu"));
  EXPECT_FALSE(USAGE_TEXT.ends_with("\n"));
}

TEST(Version, PrintsTheVersionLine) {
  for (const char* word : {"-V", "version", "--version"}) {
    auto r = testing::run_process(TARNU_HOST_EXE, {.args = {word, "extra"}});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, "tarnu-native-host 1.3.2\n") << word;
  }
}

}  // namespace
}  // namespace tarnu::entry
