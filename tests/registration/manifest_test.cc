#include "registration/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "registration/tree.h"
#include "support/temp_dir.h"

namespace tarnu::registration {
namespace {

namespace fs = std::filesystem;
using tarnu::testing::read_file;
using tarnu::testing::TempDir;
using tarnu::testing::write_file;

TEST(ChromeOrigin, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "chrome-extension://abc/"},
      {"chrome-extension://def", "chrome-extension://def/"},
      {"chrome-extension://ghi/", "chrome-extension://ghi/"},
      {"chrome-extension://", "chrome-extension://"},
      {"chrome-extension:/", "chrome-extension://chrome-extension://"},
      {"", "chrome-extension:///"},
  };
  for (const auto& [id, origin] : cases) EXPECT_EQ(chrome_origin(id), origin) << id;
}

TEST(ManifestText, ExactBytesOfBothFamilies) {
  RegistrationOptions options;
  options.chrome_extension_ids = {"abc", "chrome-extension://def", "chrome-extension://ghi/"};
  options.firefox_extension_ids = {"companion@tarnu.io", "x\"y"};
  EXPECT_EQ(manifest_text(Browser::Opera, "/opt/tarnu/tarnu-native-host", options),
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://abc/\",\n"
            "    \"chrome-extension://def/\",\n"
            "    \"chrome-extension://ghi/\"\n"
            "  ],\n"
            "  \"description\": \"Tarnu download manager browser integration\",\n"
            "  \"name\": \"dev.tarnu.host\",\n"
            "  \"path\": \"/opt/tarnu/tarnu-native-host\",\n"
            "  \"type\": \"stdio\"\n"
            "}\n");
  EXPECT_EQ(manifest_text(Browser::Waterfox, "./x \xff/\xc3\xa9", options),
            "{\n"
            "  \"allowed_extensions\": [\n"
            "    \"companion@tarnu.io\",\n"
            "    \"x\\\"y\"\n"
            "  ],\n"
            "  \"description\": \"Tarnu download manager browser integration\",\n"
            "  \"name\": \"dev.tarnu.host\",\n"
            "  \"path\": \"./x \xef\xbf\xbd/\xc3\xa9\",\n"
            "  \"type\": \"stdio\"\n"
            "}\n");
  options.chrome_extension_ids.clear();
  EXPECT_TRUE(manifest_text(Browser::Chrome, "/h", options).starts_with("{\n  \"allowed_origins\": [],\n"));
}

TEST(WriteManifest, CreatesDirectoriesAndLeavesEqualBytesAlone) {
  TempDir tmp;
  const fs::path file = tmp / "a/b/NativeMessagingHosts/dev.tarnu.host.json";
  ASSERT_TRUE(write_manifest(file, "one\n").has_value());
  EXPECT_EQ(read_file(file), "one\n");
  auto before = testing::file_id(file);
  usleep(20000);  // lets a rewrite show in the modification time
  ASSERT_TRUE(write_manifest(file, "one\n").has_value());
  EXPECT_TRUE(testing::same_id(before, testing::file_id(file)));
  ASSERT_TRUE(write_manifest(file, "two").has_value());
  EXPECT_EQ(read_file(file), "two");
  // A temporary file left under the first name this process would use (by a run that crashed with
  // the same process id) is passed over, and left alone.
  const fs::path leftover = file.native() + "." + std::to_string(::getpid()) + ".0.tmp";
  write_file(leftover, "left over");
  ASSERT_TRUE(write_manifest(file, "three").has_value());
  EXPECT_EQ(read_file(file), "three");
  EXPECT_EQ(read_file(leftover), "left over");
}

TEST(WriteManifest, Failures) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  auto got = write_manifest(tmp / "file/NativeMessagingHosts/dev.tarnu.host.json", "m");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, RegistrationError::Kind::Io);
  EXPECT_EQ(got.error().text(), (tmp / "file/NativeMessagingHosts").native() + ": Not a directory");

  fs::create_directories(tmp / "dir/dev.tarnu.host.json");
  got = write_manifest(tmp / "dir/dev.tarnu.host.json", "m");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), (tmp / "dir/dev.tarnu.host.json").native() + ": Is a directory");
  // The rename failed: the temporary file beside it is gone.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp / "dir")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"dev.tarnu.host.json"});
}

TEST(ReadManifest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::optional<std::string> path;  // "@" stands for the manifest's directory
    std::vector<std::string> allowed;
  };
  const Case cases[] = {
      {"ours",
       R"({"name":"dev.tarnu.host","type":"stdio","path":"/p","allowed_origins":["a",1,"b"]})",
       true,
       "/p",
       {"a", "b"}},
      {"relative path",
       R"({"name":"dev.tarnu.host","type":"stdio","path":"bin/host"})",
       true,
       "@/bin/host",
       {}},
      {"empty path", R"({"name":"dev.tarnu.host","type":"stdio","path":""})", true, "@/", {}},
      {"firefox",
       R"({"name":"dev.tarnu.host","type":"stdio","path":"/p","allowed_extensions":["x@y"]})",
       true,
       "/p",
       {"x@y"}},
      {"origins not an array win over extensions",
       R"({"allowed_origins":"a","allowed_extensions":["x"],"name":"dev.tarnu.host","type":"stdio","path":"/p"})",
       true,
       "/p",
       {}},
      {"other host",
       R"({"name":"other.host","type":"stdio","path":"/p","allowed_origins":["a"]})",
       false,
       "/p",
       {"a"}},
      {"other type", R"({"name":"dev.tarnu.host","type":"tcp","path":"/p"})", false, "/p", {}},
      {"path not a string", R"({"name":"dev.tarnu.host","type":"stdio","path":7})", false, std::nullopt, {}},
      {"no path", R"({"name":"dev.tarnu.host","type":"stdio"})", false, std::nullopt, {}},
      {"an array", R"([{"name":"dev.tarnu.host"}])", false, std::nullopt, {}},
      {"damaged", R"({"name":"dev.tarnu.host","type":"stdio","path":"/p")", false, std::nullopt, {}},
      {"empty", "", false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path file = tmp / "dev.tarnu.host.json";
    write_file(file, c.text);
    ManifestCheck got = read_manifest(file);
    std::optional<std::string> path = c.path;
    if (path && path->starts_with('@')) path = tmp.path().native() + path->substr(1);
    EXPECT_EQ(got.valid, c.valid) << c.name;
    EXPECT_EQ(got.path, path) << c.name;
    EXPECT_EQ(got.allowed, c.allowed) << c.name;
  }
  TempDir tmp;
  EXPECT_FALSE(read_manifest(tmp / "missing.json").valid);
  EXPECT_FALSE(read_manifest(tmp.path()).valid);  // a directory
}

// A pipe or a device under the manifest's name is no manifest: reading it must neither block nor
// grow without end, and register puts a regular file in its place.
TEST(Manifest, PlantedPipesAndDevices) {
  TempDir tmp;
  const fs::path fifo = tmp / "fifo/dev.tarnu.host.json";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = tmp / "zero/dev.tarnu.host.json";
  fs::create_directories(zero.parent_path());
  fs::create_symlink("/dev/zero", zero);
  for (const fs::path& file : {fifo, zero}) {
    EXPECT_FALSE(read_manifest(file).valid) << file;
    ASSERT_TRUE(write_manifest(file, "text\n").has_value()) << file;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
    EXPECT_EQ(read_file(file), "text\n") << file;
  }
  const fs::path big = tmp / "big.json";
  std::string text = R"({"name":"dev.tarnu.host","type":"stdio","path":"/p"})";
  text.append(2 << 20, ' ');
  write_file(big, text);
  EXPECT_FALSE(read_manifest(big).valid);  // past the bound
}

TEST(SameFile, ResolvesLinksDotsAndSlashes) {
  TempDir tmp;
  const std::string exe = (tmp / "bin/host").native();
  write_file(exe, "x");
  fs::create_symlink(exe, tmp / "link");
  fs::create_directories(tmp / "other");
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {exe, exe, true},
      {(tmp / "link").native(), exe, true},
      {(tmp / "other/../bin/host").native(), exe, true},
      {(tmp / "bin//host").native(), (tmp / "link").native(), true},
      {"/no/such//dir/x/", "/no/such/dir/x", true},  // unresolvable: compared component by component
      {"/no/such/x", "no/such/x", false},
      {(tmp / "other").native(), exe, false},
      {"", "", false},
      {exe, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_file(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace tarnu::registration
