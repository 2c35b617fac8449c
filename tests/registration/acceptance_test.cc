#include "registration/acceptance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace tarnu::registration {
namespace {

namespace fs = std::filesystem;
using tarnu::testing::TempDir;
using tarnu::testing::write_file;

TEST(ChromiumOrigin, Cases) {
  const std::pair<std::string, bool> cases[] = {
      {"chrome-extension://kaopjbhnclemgdfiajokpbenhcmldgif/", true},
      {"chrome-extension://kaopjbhnclemgdfiajokpbenhcmldgif", false},   // no slash
      {"chrome-extension://kaopjbhnclemgdfiajokpbenhcmldgi/", false},   // 31 letters
      {"chrome-extension://kaopjbhnclemgdfiajokpbenhcmldgiq/", false},  // q is past p
      {"chrome-extension://KAOPJBHNCLEMGDFIAJOKPBENHCMLDGIF/", false},
      {"chrome-extension://abc/", false},
      {"moz-extension://kaopjbhnclemgdfiajokpbenhcmldgif/", false},
      {"", false},
  };
  for (const auto& [origin, ok] : cases) EXPECT_EQ(is_chromium_origin(origin), ok) << origin;
}

// Each way a browser refuses a manifest, and the manifest it accepts.
TEST(ReviewManifest, RefusesEachKindOfBrokenManifest) {
  TempDir tmp;
  const std::string exe = (tmp / "bin/host").native();
  write_file(exe, "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0755);
  write_file(tmp / "bin/plain", "x");
  const std::string origin = "\"chrome-extension://kaopjbhnclemgdfiajokpbenhcmldgif/\"";
  auto chromium = [&](const std::string& path, const std::string& origins = "") {
    return R"({"name":"dev.tarnu.host","type":"stdio","path":")" + path + R"(","allowed_origins":[)" +
           (origins.empty() ? origin : origins) + "]}";
  };
  struct Case {
    const char* name;
    Family family;
    std::string text;
    std::string problem;  // a part of the one problem expected; empty: accepted
  };
  const Case cases[] = {
      {"ours", Family::Chromium, chromium(exe), ""},
      {"firefox", Family::Firefox,
       R"({"name":"dev.tarnu.host","type":"stdio","path":")" + exe + R"(","allowed_extensions":["a@b"]})",
       ""},
      {"relative path", Family::Chromium, chromium("bin/host"), "\"path\" is relative (bin/host)"},
      {"moved program", Family::Chromium, chromium(exe + "-gone"), "names nothing"},
      {"not executable", Family::Chromium, chromium((tmp / "bin/plain").native()), "not an executable file"},
      {"a directory", Family::Chromium, chromium((tmp / "bin").native()), "not an executable file"},
      {"one malformed origin", Family::Chromium, chromium(exe, origin + ",\"chrome-extension://abc/\""),
       "allowed origin \"chrome-extension://abc/\" is malformed"},
      {"no origin", Family::Chromium, chromium(exe, " "), "admits no extension"},
      {"origins under the Firefox key", Family::Chromium,
       R"({"name":"dev.tarnu.host","type":"stdio","path":")" + exe + R"(","allowed_extensions":["a@b"]})",
       "\"allowed_origins\" is missing"},
      {"other name", Family::Chromium,
       R"({"name":"other.host","type":"stdio","path":")" + exe + R"(","allowed_origins":[)" + origin + "]}",
       "\"name\" is \"other.host\""},
      {"other type", Family::Chromium,
       R"({"name":"dev.tarnu.host","type":"tcp","path":")" + exe + R"(","allowed_origins":[)" + origin + "]}",
       "\"type\" is not \"stdio\""},
      {"not JSON", Family::Chromium, "{\"name\":", "not valid JSON"},
      {"not an object", Family::Firefox, "[]", "not a JSON object"},
  };
  for (const auto& c : cases) {
    const fs::path file = tmp / "m" / c.name / "dev.tarnu.host.json";
    write_file(file, c.text);
    ManifestReview review = review_manifest(file, c.family);
    if (c.problem.empty()) {
      EXPECT_TRUE(review.accepted()) << c.name << ": " << (review.problems.empty() ? "" : review.problems[0]);
      continue;
    }
    ASSERT_EQ(review.problems.size(), 1u) << c.name;
    EXPECT_NE(review.problems[0].find(c.problem), std::string::npos) << c.name << ": " << review.problems[0];
  }

  const fs::path fifo = tmp / "fifo/dev.tarnu.host.json";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto review = review_manifest(fifo, Family::Firefox);
  ASSERT_EQ(review.problems.size(), 1u);
  EXPECT_NE(review.problems[0].find("not a regular file"), std::string::npos);
}

TEST(SystemManifestDirs, UnderTheRoot) {
  EXPECT_EQ(system_manifest_dirs(Browser::Chromium, "/r"),
            std::vector<fs::path>{"/r/etc/chromium/native-messaging-hosts"});
  EXPECT_EQ(system_manifest_dirs(Browser::Edge).back(), fs::path("/etc/opt/chrome/native-messaging-hosts"));
  EXPECT_EQ(system_manifest_dirs(Browser::Waterfox).front(),
            fs::path("/usr/lib/mozilla/native-messaging-hosts"));
}

}  // namespace
}  // namespace tarnu::registration
