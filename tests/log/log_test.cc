#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "util/fd.h"

namespace tarnu::log {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::regex LINE(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[\d+\] [A-Z]+ .*)");

TEST(LogFormat, TimestampsInUtcFromEpochMilliseconds) {
  struct Case {
    std::int64_t ms;
    std::string_view text;
  };
  static const Case CASES[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1970-01-01T00:00:00.000Z"},  // a clock before 1970 counts as 0
      {-86'400'000'000, "1970-01-01T00:00:00.000Z"},
      {1741944413589, "2025-03-14T09:26:53.589Z"},
      {68169600001, "1972-02-29T00:00:00.001Z"},
      {946684799999, "1999-12-31T23:59:59.999Z"},
      {951825600000, "2000-02-29T12:00:00.000Z"},  // divisible by 400: a leap year
      {1709251199999, "2024-02-29T23:59:59.999Z"},
      {2147483648000, "2038-01-19T03:14:08.000Z"},
      {4107542399999, "2100-02-28T23:59:59.999Z"},  // divisible by 100: no leap day
      {4107542400000, "2100-03-01T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : CASES) EXPECT_EQ(format_timestamp(c.ms), c.text) << c.ms;
  EXPECT_EQ(format_line(1741944413589, 4242, "INFO", "hello"),
            "2025-03-14T09:26:53.589Z [4242] INFO hello\n");
  EXPECT_EQ(format_line(0, 1, "ERROR", "two\nlines"), "1970-01-01T00:00:00.000Z [1] ERROR two\nlines\n");
}

// Every day from 1970 to 2400 follows the one before it: the calendar never skips or repeats a day.
TEST(LogFormat, ConsecutiveDays) {
  std::string previous = format_timestamp(0).substr(0, 10);
  for (std::int64_t day = 1; day < 157'000; ++day) {
    std::string date = format_timestamp(day * 86'400'000).substr(0, 10);
    int y = std::stoi(date.substr(0, 4)), m = std::stoi(date.substr(5, 2)), d = std::stoi(date.substr(8, 2));
    int py = std::stoi(previous.substr(0, 4)), pm = std::stoi(previous.substr(5, 2)),
        pd = std::stoi(previous.substr(8, 2));
    bool leap = (py % 4 == 0 && py % 100 != 0) || py % 400 == 0;
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month_days = DAYS[pm - 1] + (pm == 2 && leap ? 1 : 0);
    if (pd < month_days) {
      ASSERT_TRUE(y == py && m == pm && d == pd + 1) << previous << " -> " << date;
    } else if (pm < 12) {
      ASSERT_TRUE(y == py && m == pm + 1 && d == 1) << previous << " -> " << date;
    } else {
      ASSERT_TRUE(y == py + 1 && m == 1 && d == 1) << previous << " -> " << date;
    }
    previous = date;
  }
}

// The wall clock read as seconds and nanoseconds: past the year 2262 too, where 64-bit nanoseconds
// end; a reading before 1970 counts as 0 when formatted.
TEST(LogFormat, WallClockBeyondNanosecondCounts) {
  struct Case {
    timespec time;
    std::string_view text;
  };
  const Case CASES[] = {
      {{1741944413, 589'999'999}, "2025-03-14T09:26:53.589Z"},
      {{9223372036, 854'000'000}, "2262-04-11T23:47:16.854Z"},
      {{9223372036, 855'000'000}, "2262-04-11T23:47:16.855Z"},
      {{9223372037, 0}, "2262-04-11T23:47:17.000Z"},
      {{32503680000, 0}, "3000-01-01T00:00:00.000Z"},
      {{-1, 999'000'000}, "1970-01-01T00:00:00.000Z"},
      {{-86400, 0}, "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : CASES)
    EXPECT_EQ(format_timestamp(epoch_milliseconds(c.time)), c.text) << c.time.tv_sec;
  EXPECT_EQ(epoch_milliseconds({9223372036854775807, 999'999'999}) > 0, true);
  EXPECT_EQ(epoch_milliseconds({-9223372036854775807 - 1, 0}) < 0, true);
}

// Log lines are UTF-8, whatever bytes a path from the file system holds.
TEST(LogFormat, InvalidUtf8BecomesTheReplacementCharacter) {
  EXPECT_EQ(format_line(0, 7, "ERROR", "cannot read /home/u/caf\xE9/\xFF\xFE.json: gone"),
            "1970-01-01T00:00:00.000Z [7] ERROR cannot read /home/u/caf\uFFFD/\uFFFD\uFFFD.json: gone\n");
  EXPECT_EQ(format_line(0, 7, "INFO", "caf\u00e9 \xE2\x82"),
            "1970-01-01T00:00:00.000Z [7] INFO caf\u00e9 \uFFFD\n");
}

TEST(LogFormat, DebugFlag) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case CASES[] = {
      {"1", true},
      {"true", true},
      {"TRUE", true},
      {"tRuE", true},
      {std::nullopt, false},
      {"", false},
      {"0", false},
      {"2", false},
      {"yes", false},
      {"on", false},
      {"true ", false},
      {" true", false},
      {"1 ", false},
      {"truee", false},
      {"11", false},
      {"t\xC3\xBC"
       "e",
       false},  // not four ASCII characters
      {"\xFF", false},
  };
  for (const auto& c : CASES) EXPECT_EQ(debug_flag(c.value), c.on) << c.value.value_or("(unset)");
}

TEST(LogFile, WritesLinesAndCreatesTheDirectories) {
  TempDir dir;
  fs::path path = dir / "data" / "logs" / "native-host.log";
  for (bool debug : {false, true}) {
    fs::remove_all(dir / "data");
    LogState state(path, debug);
    state.write("INFO", "started");
    state.write("DEBUG", "detail");
    state.write("ERROR", "failed:\nsecond line");
    auto lines = lines_of(read_file(path));
    std::vector<std::string> expected_tails = {"INFO started"};
    if (debug) expected_tails.push_back("DEBUG detail");
    expected_tails.push_back("ERROR failed:");
    expected_tails.push_back("second line");
    ASSERT_EQ(lines.size(), expected_tails.size()) << debug;
    std::string pid = " [" + std::to_string(::getpid()) + "] ";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].ends_with(expected_tails[i])) << lines[i];
      if (expected_tails[i] != "second line") {
        EXPECT_TRUE(std::regex_match(lines[i], LINE)) << lines[i];
        EXPECT_EQ(lines[i].substr(24, pid.size()), pid) << lines[i];
      }
    }
    EXPECT_TRUE(read_file(path).ends_with("second line\n"));
  }
}

// A kept line keeps the time of the call that made it and goes before any later line, or out on flush().
TEST(LogFile, AKeptLineKeepsItsTimeAndItsPlace) {
  TempDir dir;
  fs::path path = dir / "logs" / "native-host.log";
  LogState state(path, false);
  state.write_later("INFO", "first");
  EXPECT_FALSE(fs::exists(path));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  state.write("INFO", "second");
  state.write_later("INFO", "third");
  state.write_later("DEBUG", "never");
  state.flush();
  state.flush();
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 3u) << read_file(path);
  EXPECT_TRUE(lines[0].ends_with("INFO first"));
  EXPECT_TRUE(lines[1].ends_with("INFO second"));
  EXPECT_TRUE(lines[2].ends_with("INFO third"));
  EXPECT_LT(lines[0].substr(0, 24), lines[1].substr(0, 24));  // made 20 ms before the second
}

// The program's first line is kept before its first reply; where the file goes (the data directory,
// which takes a few system calls to find) is only looked for when a line is written.
TEST(LogFile, TheFileIsLookedForWhenTheFirstLineIsWritten) {
  TempDir dir;
  for (const bool found : {true, false}) {
    SCOPED_TRACE(found);
    fs::path path = dir / (found ? "found" : "none") / "native-host.log";
    int looked = 0;
    LogState state(
        [&]() -> std::optional<fs::path> {
          ++looked;
          return found ? std::optional(path) : std::nullopt;
        },
        false);
    state.write_later("INFO", "kept");
    EXPECT_EQ(looked, 0);
    state.flush();
    state.write("INFO", "written");
    EXPECT_EQ(looked, 1);
    EXPECT_EQ(state.path(), found ? std::optional(path) : std::nullopt);
    if (!found) {
      EXPECT_FALSE(fs::exists(path.parent_path()));
      continue;
    }
    auto lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 2u) << read_file(path);
    EXPECT_TRUE(lines[0].ends_with("INFO kept"));
    EXPECT_TRUE(lines[1].ends_with("INFO written"));
  }
}

TEST(LogFile, RotatesOnlyAboveOneMebibyte) {
  TempDir dir;
  fs::path path = dir / "logs" / "native-host.log";
  fs::path rotated = dir / "logs" / "native-host.log.1";
  write_file(path, std::string(ROTATE_ABOVE, 'x'));
  write_file(rotated, "an older generation\n");
  LogState state(path, false);

  state.write("INFO", "first");  // exactly 1 MiB: no rotation, the line is appended
  std::string grown = read_file(path);
  ASSERT_GT(grown.size(), ROTATE_ABOVE);
  EXPECT_EQ(grown.substr(0, ROTATE_ABOVE), std::string(ROTATE_ABOVE, 'x'));
  std::string line = grown.substr(ROTATE_ABOVE);
  EXPECT_TRUE(std::regex_match(line.substr(0, line.size() - 1), LINE)) << line;
  EXPECT_TRUE(line.ends_with(" INFO first\n")) << line;
  EXPECT_EQ(read_file(rotated), "an older generation\n");

  state.write("INFO", "second");  // now above: rotate first, replacing the older generation
  EXPECT_EQ(read_file(rotated), grown);
  auto fresh = lines_of(read_file(path));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(fresh[0].ends_with(" INFO second"));
}

TEST(LogFile, UnusableLocationsAreSkippedSilently) {
  TempDir dir;
  // A file where the "logs" directory must be.
  write_file(dir / "logs", "not a directory");
  LogState blocked(dir / "logs" / "native-host.log", true);
  blocked.write("INFO", "lost");
  EXPECT_EQ(read_file(dir / "logs"), "not a directory");

  // A directory where the log file must be.
  fs::create_directories(dir / "d" / "native-host.log");
  LogState occupied(dir / "d" / "native-host.log", false);
  occupied.write("ERROR", "lost");
  EXPECT_TRUE(fs::is_directory(dir / "d" / "native-host.log"));

  LogState off(std::nullopt, true);
  off.write("INFO", "nowhere");
  EXPECT_FALSE(off.path().has_value());
}

// Whoever can write to the logs directory may plant something other than a file under the log's name.
// A line for it is lost; it never waits for a reader and never reaches anything but a regular file.
TEST(LogFile, OnlyARegularFileGetsLines) {
  TempDir dir;
  fs::path path = dir / "logs" / "native-host.log";
  fs::create_directories(path.parent_path());
  LogState state(path, false);

  // A pipe with a reader: a line written into it would reach whoever reads.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  state.write("INFO", "into the pipe");
  char buffer[256];
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0);  // nothing in it, and no writer holds it open
  ::close(reader);

  // A pipe without a reader: opening it for writing would wait for one. The write runs on a thread
  // of its own; if it is still stuck after a long while, a reader is opened to set it free and the
  // test fails.
  std::atomic<bool> done = false;
  std::thread writer([&] {
    state.write("INFO", "waiting for a reader");
    done = true;
  });
  for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(done) << "the log waited for the pipe's reader";
  if (!done) {
    int release = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    ::close(release);
  } else {
    writer.join();
  }
  fs::remove(path);

  // A link to a descriptor of this process, as /proc/self/fd/1 is a host's frame stream.
  auto frames = util::pipe();
  ASSERT_TRUE(frames.has_value());
  fs::create_symlink(fmt::format("/proc/self/fd/{}", frames->write.get()), path);
  state.write("ERROR", "into the frame stream");
  frames->write.reset();
  EXPECT_EQ(::read(frames->read.get(), buffer, sizeof buffer), 0);
  fs::remove(path);

  // A link to a regular file is still a regular file.
  write_file(dir / "elsewhere.log", "");
  fs::create_symlink(dir / "elsewhere.log", path);
  state.write("INFO", "kept");
  EXPECT_TRUE(read_file(dir / "elsewhere.log").ends_with(" INFO kept\n"));
}

TEST(LogFile, LinesOfManyThreadsNeverMix) {
  TempDir dir;
  fs::path path = dir / "logs" / "native-host.log";
  LogState state(path, true);
  constexpr int THREADS = 8, LINES = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < LINES; ++i)
        state.write("DEBUG", fmt::format("thread {} line {} {}", t, i, std::string(300, 'p')));
    });
  for (auto& thread : threads) thread.join();
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
  std::vector<int> next(THREADS, 0);
  for (const auto& line : lines) {
    ASSERT_TRUE(std::regex_match(line, LINE)) << line;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + line.find("DEBUG thread"), "DEBUG thread %d line %d", &t, &i), 2)
        << line;
    ASSERT_TRUE(t >= 0 && t < THREADS) << line;
    EXPECT_EQ(i, next[t]++) << line;  // each thread's lines in its own order
  }
}

// The process's own log state is made once, on first use, from the environment. Each case runs in
// a fresh process (a death-test child re-executing this binary, so no earlier test has made the
// state yet), with its standard output and error sent to files that must stay empty. The child
// finds the parent's temporary directory through the environment it inherits.
class LogProcess : public ::testing::Test {
 protected:
  static constexpr const char* SHARED = "TARNU_LOG_TEST_DIR";

  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(SHARED)) {
      dir_ = inherited;  // in the child
    } else {
      owned_.emplace();
      dir_ = owned_->path();
      ::setenv(SHARED, dir_.c_str(), 1);
    }
  }
  void TearDown() override { ::unsetenv(SHARED); }

  // In the child: standard output and error into files of the shared directory.
  void redirect_output() const {
    std::fflush(stdout);  // what the test framework printed so far is not ours
    std::fflush(stderr);
    int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) std::_Exit(3);
  }
  void expect_silent() const {
    EXPECT_TRUE(fs::exists(dir_ / "stdout"));
    EXPECT_EQ(read_file(dir_ / "stdout"), "");
    EXPECT_EQ(read_file(dir_ / "stderr"), "");
  }

  fs::path dir_;
  std::optional<TempDir> owned_;
};

TEST_F(LogProcess, UsesTheDataDirectoryAndReadsTheFlagOnce) {
  fs::path data = dir_ / "data";
  EXPECT_EXIT(
      {
        redirect_output();
        ::setenv("TARNU_DATA_DIR", data.c_str(), 1);
        ::setenv("TARNU_HOST_DEBUG", "True", 1);
        bool first = debug_enabled();
        ::setenv("TARNU_HOST_DEBUG", "0", 1);  // too late: the state is made
        log("DEBUG", first ? "debug on" : "debug off");
        log("INFO", "done");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto lines = lines_of(read_file(data / "logs" / "native-host.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" DEBUG debug on")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" INFO done")) << lines[1];
  expect_silent();
}

TEST_F(LogProcess, DebugOffUnlessAskedFor) {
  fs::path data = dir_ / "data";
  EXPECT_EXIT(
      {
        redirect_output();
        ::setenv("TARNU_DATA_DIR", data.c_str(), 1);
        ::setenv("TARNU_HOST_DEBUG", "true ", 1);
        log("DEBUG", "hidden");
        log("ERROR", "shown");
        std::exit(debug_enabled() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  auto lines = lines_of(read_file(data / "logs" / "native-host.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" ERROR shown")) << lines[0];
  expect_silent();
}

TEST_F(LogProcess, NoDataDirectoryWritesNothing) {
  fs::path cwd = dir_ / "cwd";
  fs::create_directories(cwd);
  EXPECT_EXIT(
      {
        redirect_output();
        ::unsetenv("TARNU_DATA_DIR");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
        if (::chdir(cwd.c_str()) != 0) std::exit(2);
        log("INFO", "nowhere");
        std::exit(debug_enabled() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_empty(cwd));
  expect_silent();
}

TEST_F(LogProcess, FileInPlaceOfTheLogsDirectory) {
  fs::path data = dir_ / "data";
  write_file(data / "logs", "x");
  EXPECT_EXIT(
      {
        redirect_output();
        ::setenv("TARNU_DATA_DIR", data.c_str(), 1);
        log("INFO", "lost");
        log("ERROR", "lost too");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(data / "logs"), "x");
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
  expect_silent();
}

}  // namespace
}  // namespace tarnu::log
