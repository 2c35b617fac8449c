// The program's own answers, from the built executable: usage, version and the client summary.
#include <gtest/gtest.h>

#include <string>

#include "main/dispatch.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/version.h"

namespace tarnu::entry {
namespace {

using testing::run_process;

// Runs the program in an empty home, so that nothing the modes might read comes from this machine.
testing::ProcessResult run_program(std::vector<std::string> args) {
  static testing::TempDir home;
  return run_process(TARNU_HOST_EXE, {.args = std::move(args),
                                      .env_set = {{"HOME", home.path().string()},
                                                  {"TARNU_DATA_DIR", (home / "data").string()}},
                                      .env_unset = {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}});
}

TEST(Entry, HelpPrintsTheUsageText) {
  const std::string expected = std::string(USAGE_TEXT) + "\n";
  ASSERT_EQ(expected.size(), 920u);  // the usage of 851 bytes, a line for `manifest`, a line feed
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"-h"},
                                        {"help"},
                                        {"help", "other"},
                                        {"help", "Commands"},
                                        {"--help", "extra", "commands"}}) {
    auto r = run_program(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, expected) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST(Entry, VersionLine) {
  for (const char* word : {"-V", "version", "--version"}) {
    auto r = run_program({word, "extra"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, std::string("tarnu-native-host ") + VERSION + "\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

// "help commands" hands over to the client with no arguments: it prints the client's summary and
// exits 0; all three spellings give the very same answer, and it is not the usage text.
TEST(Entry, HelpCommandsIsTheClientsSummary) {
  auto first = run_program({"help", "commands"});
  EXPECT_EQ(first.status, 0);
  EXPECT_FALSE(first.out.empty());
  EXPECT_EQ(first.out.find("USAGE (normally started"), std::string::npos);
  EXPECT_EQ(first.err.find("USAGE (normally started"), std::string::npos);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h", "commands", "x"}, {"--help", "commands"}}) {
    auto r = run_program(args);
    EXPECT_EQ(r.status, first.status) << args[0];
    EXPECT_EQ(r.out, first.out) << args[0];
    EXPECT_EQ(r.err, first.err) << args[0];
  }
}

}  // namespace
}  // namespace tarnu::entry
