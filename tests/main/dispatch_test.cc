#include "main/dispatch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnu::entry {
namespace {

using Args = std::vector<std::string>;

TEST(Usage, IsTheExactText) {
  EXPECT_EQ(USAGE_TEXT.size(), 919u);
  EXPECT_TRUE(USAGE_TEXT.starts_with("tarnu-native-host \xE2\x80\x94 Tarnu"));
  EXPECT_FALSE(USAGE_TEXT.ends_with("\n"));
  // The 14 lines of the usage and `manifest` for packagers as line 8: lines 2, 10 and 13 empty;
  // line 5's "[" under line 4's first "[".
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t end = USAGE_TEXT.find('\n', start);
    lines.push_back(USAGE_TEXT.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_TRUE(lines[1].empty() && lines[9].empty() && lines[12].empty());
  EXPECT_EQ(lines[7], "  tarnu-native-host manifest   chromium|firefox [--host-path <exe>]");
  EXPECT_EQ(lines[4].find('['), 31u);
  EXPECT_EQ(lines[3].find('['), 31u);
  EXPECT_EQ(lines[14], "(`tarnu-native-host help commands` lists them).");
}

// What a mode carries, written out so that one table row can say it.
std::string describe(const Mode& mode) {
  struct Visitor {
    std::string operator()(const mode::Host& m) const {
      return m.caller ? "host caller=" + *m.caller : "host";
    }
    std::string operator()(const mode::Register&) const { return "register"; }
    std::string operator()(const mode::Unregister&) const { return "unregister"; }
    std::string operator()(const mode::Status&) const { return "status"; }
    std::string operator()(const mode::Mcp&) const { return "mcp"; }
    std::string operator()(const mode::Client& m) const {
      std::string text = "client";
      for (const auto& a : m.arguments) text += " [" + a + "]";
      return text;
    }
    std::string operator()(const mode::Usage&) const { return "usage"; }
    std::string operator()(const mode::Version&) const { return "version"; }
  };
  return std::visit(Visitor{}, mode);
}

TEST(Dispatch, FirstArgumentDecides) {
  struct Case {
    Args args;
    std::string_view mode;
  };
  const Case CASES[] = {
      {{}, "host"},
      {{"-h"}, "usage"},
      {{"help"}, "usage"},
      {{"--help"}, "usage"},
      {{"help", "other"}, "usage"},
      {{"help", "Commands"}, "usage"},
      {{"help", "list", "commands"}, "usage"},
      {{"help", "commands"}, "client"},  // the client's own summary: an empty argument list
      {{"-h", "commands", "more"}, "client"},
      {{"--help", "commands"}, "client"},
      {{"-V"}, "version"},
      {{"version", "extra"}, "version"},
      {{"--version", "--help"}, "version"},
      {{"mcp", "--whatever"}, "mcp"},
      {{"add", "https://example.com/f.zip", "--json"}, "client [add] [https://example.com/f.zip] [--json]"},
      {{"get", "7"}, "client [get] [7]"},
      {{"list"}, "client [list]"},
      {{"wait"}, "client [wait]"},
      {{"open"}, "client [open]"},
      {{"pause"}, "client [pause]"},
      {{"stats"}, "client [stats]"},
      {{"limit", "2M"}, "client [limit] [2M]"},
      {{"queue"}, "client [queue]"},
      {{"queues"}, "client [queues]"},
      {{"resume"}, "client [resume]"},
      {{"remove"}, "client [remove]"},
      {{"register"}, "register"},
      {{"unregister"}, "unregister"},
      {{"status"}, "status"},
      // Command words are exact and case-sensitive; anything else starts host mode.
      {{"Help"}, "host"},
      {{"LIST"}, "host"},
      {{"-v"}, "host"},
      {{"--HELP"}, "host"},
      {{"Mcp"}, "host"},
      {{"stat"}, "host"},
      {{" list"}, "host"},
      {{"list "}, "host"},
      {{""}, "host"},
      {{"", "commands"}, "host"},
  };
  for (const auto& c : CASES) {
    auto mode = parse_arguments(c.args);
    ASSERT_TRUE(mode.has_value()) << testing::PrintToString(c.args) << ": " << mode.error();
    EXPECT_EQ(describe(*mode), c.mode) << testing::PrintToString(c.args);
  }
}

TEST(Dispatch, CallerDerivation) {
  struct Case {
    Args args;
    std::optional<std::string> caller;
  };
  const Case CASES[] = {
      {{"chrome-extension://kaopjbhnclemgdfiajokpbenhcmldgif/"},
       "chrome-extension://kaopjbhnclemgdfiajokpbenhcmldgif/"},
      {{"chrome-extension://"}, "chrome-extension://"},  // 19 bytes: long enough
      {{"chrome-extension:/"}, std::nullopt},
      {{"chrome-extension:"}, std::nullopt},
      {{"chrome-extension://abc/", "--parent-window=0"}, "chrome-extension://abc/"},
      {{"moz-extension://"}, "moz-extension://"},
      {{"moz-extension:/"}, std::nullopt},
      {{"moz-extension://x", "other"}, "moz-extension://x"},
      {{"/home/u/.mozilla/native-messaging-hosts/dev.tarnu.host.json", "addon@tarnu.dev"}, "addon@tarnu.dev"},
      {{"/path/DEV.TARNU.HOST.JSON", "addon@tarnu.dev", "more"}, "addon@tarnu.dev"},
      {{"x.Json", ""}, ""},  // the second argument, unchanged, even when empty
      {{".json", "id"}, "id"},
      {{"/path/dev.tarnu.host.json"}, std::nullopt},
      {{"/path/manifest.json5", "id"}, std::nullopt},
      {{"json", "id"}, std::nullopt},
      {{"", "id"}, std::nullopt},
      {{"CHROME-EXTENSION://abcdefghij"}, std::nullopt},
      {{"anything"}, std::nullopt},
  };
  for (const auto& c : CASES) {
    EXPECT_EQ(derive_caller(c.args), c.caller) << testing::PrintToString(c.args);
    auto mode = parse_arguments(c.args);
    ASSERT_TRUE(mode.has_value());
    ASSERT_TRUE(std::holds_alternative<mode::Host>(*mode)) << testing::PrintToString(c.args);
    EXPECT_EQ(std::get<mode::Host>(*mode).caller, c.caller) << testing::PrintToString(c.args);
  }
}

TEST(Dispatch, ArgumentsThatAreNotUtf8) {
  struct Case {
    std::vector<const char*> raw;
    std::string_view mode;
  };
  const Case CASES[] = {
      {{"help\xFF"}, "host"},
      {{"\xFFhelp"}, "host"},
      {{"li\xC3st"}, "host"},
      {{"mcp\xC0\x80"}, "host"},
      {{"help", "commands\xFF"}, "usage"},
      {{"list", "\xFF\xFE"}, "client [list] [\xEF\xBF\xBD\xEF\xBF\xBD]"},
      {{"chrome-extension://\xE2\x82"}, "host caller=chrome-extension://\xEF\xBF\xBD"},
      {{"x.json", "id\xFF"}, "host caller=id\xEF\xBF\xBD"},
  };
  for (const auto& c : CASES) {
    Args args = decode_arguments(c.raw);
    ASSERT_EQ(args.size(), c.raw.size());
    auto mode = parse_arguments(args);
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(describe(*mode), c.mode) << testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace tarnu::entry
