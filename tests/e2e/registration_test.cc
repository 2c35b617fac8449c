// The registration commands as a user runs them: exit statuses, what goes to which stream, and the
// program's own path as the default host path.
#include <gtest/gtest.h>

#include <filesystem>

#include "main/dispatch.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

struct Home {
  TempDir tmp;
  fs::path home = tmp / "home";
  Home() { fs::create_directories(home); }
  testing::ProcessResult run(std::vector<std::string> args) const {
    return run_process(
        TARNU_HOST_EXE,
        {.args = std::move(args), .env_set = {{"HOME", home.native()}}, .env_unset = {"XDG_CONFIG_HOME"}});
  }
};

std::string self_path() {
  return fs::canonical(TARNU_HOST_EXE).native();
}

TEST(RegistrationCommands, OptionErrorsPrintTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"register", "--bogus"}, "unknown argument: --bogus"},
      {{"unregister", "--bogus=1"}, "unknown argument: --bogus"},
      {{"status", "x=1"}, "unknown argument: x=1"},
      {{"register", "--host-path"}, "missing value for --host-path"},
      {{"status", "--browsers", "chrome,Safari"}, "unknown browser: safari"},
  };
  Home h;
  for (const auto& c : cases) {
    auto r = h.run(c.args);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_EQ(r.err, "error: " + c.error + "\n\n" + std::string(entry::USAGE_TEXT) + "\n");
  }
  EXPECT_TRUE(fs::is_empty(h.home));
}

TEST(RegistrationCommands, RegisterStatusUnregister) {
  Home h;
  fs::create_directories(h.home / ".config/chromium");
  const fs::path manifest = h.home / ".config/chromium/NativeMessagingHosts/dev.tarnu.host.json";
  auto r = h.run({"register", "--browsers", "chromium", "--extension-id-chrome", "abc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string entry_head =
      "[\n"
      "  {\n"
      "    \"browser\": \"chromium\",\n"
      "    \"name\": \"Chromium\",\n"
      "    \"installed\": true,\n"
      "    \"supported\": true,\n";
  EXPECT_EQ(r.out, entry_head +
                       "    \"registered\": true,\n"
                       "    \"manifestPath\": \"" +
                       manifest.native() + "\",\n" +
                       "    \"pointsToThisHost\": true,\n"
                       "    \"allowed\": [\n"
                       "      \"chrome-extension://abc/\"\n"
                       "    ],\n"
                       "    \"location\": \"" +
                       manifest.parent_path().native() + "\",\n" +
                       "    \"note\": null\n"
                       "  }\n"
                       "]\n");
  EXPECT_NE(read_file(manifest).find("\"path\": \"" + self_path() + "\""), std::string::npos);

  // Another program's path: the same report but for pointsToThisHost.
  r = h.run(
      {"status", "--browser=chromium", "--host-path", "/usr/bin/other", "--extension-id-chrome", "zzz"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"pointsToThisHost\": false,\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"chrome-extension://abc/\"\n"), std::string::npos) << r.out;

  r = h.run({"unregister", "--browsers", "chromium"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_EQ(r.out, entry_head +
                       "    \"registered\": false,\n"
                       "    \"manifestPath\": null,\n"
                       "    \"pointsToThisHost\": false,\n"
                       "    \"allowed\": [],\n"
                       "    \"location\": \"" +
                       manifest.parent_path().native() + "\",\n" +
                       "    \"note\": null\n"
                       "  }\n"
                       "]\n");
}

TEST(RegistrationCommands, FailuresGoToStandardError) {
  Home h;
  write_file(h.home / ".config/chromium", "a file where a directory must be");
  auto r = h.run({"register", "--browsers", "chromium", "--host-path", "./x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "register failed: " + (h.home / ".config/chromium/NativeMessagingHosts").native() +
                       ": Not a directory\n");

  fs::create_directories(h.home / ".mozilla/native-messaging-hosts/dev.tarnu.host.json/x");
  r = h.run({"unregister"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "unregister failed: " +
                       (h.home / ".mozilla/native-messaging-hosts/dev.tarnu.host.json").native() +
                       ": Is a directory\n");
}

TEST(RegistrationCommands, WithoutHome) {
  ProcessOptions no_home{.env_unset = {"HOME"}};
  no_home.env_set = {{"XDG_CONFIG_HOME", "/tmp"}};
  const std::string entry_tail =
      "    \"installed\": false,\n"
      "    \"supported\": true,\n"
      "    \"registered\": false,\n"
      "    \"manifestPath\": null,\n"
      "    \"pointsToThisHost\": false,\n"
      "    \"allowed\": [],\n"
      "    \"location\": \"\",\n"
      "    \"note\": \"home directory not found\"\n"
      "  }";
  for (const char* command : {"status", "register"}) {
    no_home.args = {command};
    auto r = run_process(TARNU_HOST_EXE, no_home);
    EXPECT_EQ(r.status, 0) << command << r.err;
    EXPECT_TRUE(r.out.starts_with("[\n  {\n    \"browser\": \"chrome\",\n    \"name\": \"Google Chrome\",\n" +
                                  entry_tail + ",\n  {\n    \"browser\": \"edge\",\n"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("    \"browser\": \"waterfox\",\n    \"name\": \"Waterfox\",\n" + entry_tail +
                                "\n]\n"))
        << r.out;
  }
  for (const char* command : {"register", "unregister"}) {
    no_home.args = {command, "--browsers", "chromium"};
    auto r = run_process(TARNU_HOST_EXE, no_home);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(command) + " failed: cannot determine the home directory\n");
  }
}

TEST(RegistrationCommands, HomeThatIsNotUtf8GivesACompleteReport) {
  TempDir tmp;
  const fs::path home = tmp / "h\xff";
  fs::create_directories(home / ".mozilla/firefox");
  ProcessOptions options{
      .args = {"register"}, .env_set = {{"HOME", home.native()}}, .env_unset = {"XDG_CONFIG_HOME"}};
  auto r = run_process(TARNU_HOST_EXE, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(home / ".mozilla/native-messaging-hosts/dev.tarnu.host.json"));

  options.args = {"status", "--browsers", "firefox"};
  r = run_process(TARNU_HOST_EXE, options);
  EXPECT_EQ(r.status, 0);
  const std::string shown = (tmp / "h\xef\xbf\xbd").native();
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"browser\": \"firefox\",\n"
            "    \"name\": \"Mozilla Firefox\",\n"
            "    \"installed\": true,\n"
            "    \"supported\": true,\n"
            "    \"registered\": true,\n"
            "    \"manifestPath\": \"" +
                shown + "/.mozilla/native-messaging-hosts/dev.tarnu.host.json\",\n" +
                "    \"pointsToThisHost\": true,\n"
                "    \"allowed\": [\n"
                "      \"companion@tarnu.io\"\n"
                "    ],\n"
                "    \"location\": \"" +
                shown + "/.mozilla/native-messaging-hosts\",\n" +
                "    \"note\": null\n"
                "  }\n"
                "]\n");
}

}  // namespace
}  // namespace tarnu
