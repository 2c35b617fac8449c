#include "host/caller.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarnu::host {
namespace {

TEST(HostCaller, AcceptsTheExtensionAndRefusesOthers) {
  const std::vector<std::string> extra = {"", " abcdefghijklmnopabcdefghijklmnop",
                                          "chrome-extension://ppppppppppppppppppppppppppppppppp/",
                                          "\u00a0other@addon\u2003"};
  struct Case {
    std::optional<std::string> caller;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},
      {"chrome-extension://kaopjbhnclemgdfiajokpbenhcmldgif/", true},
      {"chrome-extension://kaopjbhnclemgdfiajokpbenhcmldgif//", true},
      {"chrome-extension://kaopjbhnclemgdfiajokpbenhcmldgif", true},
      {"kaopjbhnclemgdfiajokpbenhcmldgif", true},
      {"chrome-extension://bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/", false},
      {"chrome-extension://KAOPJBHNCLEMGDFIAJOKPBENHCMLDGIF/", false},
      {"moz-extension://0b8a7c1e-anything/", true},
      {"moz-extension://", true},
      {" \t companion@tarnu.io \u3000", true},
      {"companion@tarnu.io/", false},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", true},  // extra ID, its blank trimmed
      {"abcdefghijklmnopabcdefghijklmnop", true},
      {"chrome-extension://ppppppppppppppppppppppppppppppppp/", false},  // a whole origin never matches
      {"other@addon", true},
      {"", false},  // the empty extra ID accepts nobody
      {"   ", false},
      {"chrome-extension://", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed_caller(c.caller, extra), c.allowed) << c.caller.value_or("(none)");
  }
  EXPECT_FALSE(is_allowed_caller(std::string("abcdefghijklmnopabcdefghijklmnop"), {}));
}

TEST(HostCaller, SplitsTheExtraIdsAtEveryComma) {
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<std::string> ids;
  } cases[] = {
      {nullptr, {}},  {"", {""}}, {"a", {"a"}}, {", b", {"", " b"}}, {"a,,b,", {"a", "", "b", ""}},
      {"a,\xff", {}},  // not UTF-8: ignored as a whole
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("TARNU_EXTENSION_IDS", c.value, 1);
    } else {
      ::unsetenv("TARNU_EXTENSION_IDS");
    }
    EXPECT_EQ(extra_extension_ids(), c.ids) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("TARNU_EXTENSION_IDS");
}

}  // namespace
}  // namespace tarnu::host
