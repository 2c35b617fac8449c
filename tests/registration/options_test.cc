#include "registration/options.h"

#include <gtest/gtest.h>

#include "util/extension_ids.h"

namespace tarnu::registration {
namespace {

using B = Browser;
using Strings = std::vector<std::string>;

std::expected<RegistrationOptions, std::string> parse(const Strings& args) {
  return parse_registration_options(args);
}

TEST(RegistrationOptions, Defaults) {
  auto o = parse({});
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->browsers.empty());
  EXPECT_EQ(o->host_path, std::nullopt);
  EXPECT_EQ(o->manifest_dir, std::nullopt);
  EXPECT_EQ(o->chrome_extension_ids, Strings{"kaopjbhnclemgdfiajokpbenhcmldgif"});
  EXPECT_EQ(o->firefox_extension_ids, Strings{std::string(util::BUILTIN_FIREFOX_ADDON_ID)});
  EXPECT_EQ(util::BUILTIN_FIREFOX_ADDON_ID.size(), 18u);
}

TEST(RegistrationOptions, ValuesInlineAndSeparate) {
  auto o = parse({"--browser", "zen", "--browsers=firefox,chrome", "--extension-id-chrome", "abc",
                  "--extension-id-chrome=chrome-extension://def", "--extension-id-firefox", "a@b",
                  "--manifest-dir=/x", "--manifest-dir", "/y", "--host-path=./x", "--host-path", "./y=z"});
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_EQ(o->browsers, (std::vector<Browser>{B::Firefox, B::Chrome}));
  EXPECT_EQ(o->chrome_extension_ids, (Strings{"abc", "chrome-extension://def"}));
  EXPECT_EQ(o->firefox_extension_ids, Strings{"a@b"});
  EXPECT_EQ(o->manifest_dir, "/y");
  EXPECT_EQ(o->host_path, "./y=z");

  // The value is the next argument whatever it looks like; an empty inline value is a value.
  o = parse({"--host-path", "--browsers", "--browsers="});
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_EQ(o->host_path, "--browsers");
  EXPECT_TRUE(o->browsers.empty());
  o = parse({"--browsers", "chrome", "--browsers", "all"});
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->browsers.empty());
}

TEST(RegistrationOptions, Errors) {
  struct Case {
    Strings args;
    std::string error;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown argument: --bogus"},
      {{"--bogus=1"}, "unknown argument: --bogus"},
      {{"x=1"}, "unknown argument: x=1"},
      {{"-=1"}, "unknown argument: -=1"},
      {{"--=1"}, "unknown argument: --"},
      {{"--Browsers", "chrome"}, "unknown argument: --Browsers"},
      {{"--browsers", "chrome", "extra"}, "unknown argument: extra"},
      {{"--host-path"}, "missing value for --host-path"},
      {{"--browsers", "chrome", "--extension-id-firefox"}, "missing value for --extension-id-firefox"},
      {{"--browsers", "bogus,all"}, "unknown browser: bogus"},
      {{"--browser=Safari"}, "unknown browser: safari"},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    ASSERT_FALSE(o.has_value()) << c.args[0];
    EXPECT_EQ(o.error(), c.error) << c.args[0];
  }
}

}  // namespace
}  // namespace tarnu::registration
