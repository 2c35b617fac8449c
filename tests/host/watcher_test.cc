#include "host/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace tarnu::host {
namespace {

TEST(HostWatcher, TellsAChangedExecutable) {
  using MTime = ExecutableStamp::MTime;
  const ExecutableStamp first{.size = 100, .mtime = MTime{1700000000, 5}};
  const ExecutableStamp no_time{.size = 100, .mtime = std::nullopt};
  struct Case {
    const char* name;
    ExecutableStamp base;
    std::optional<ExecutableStamp> now;
    bool changed;
  } cases[] = {
      {"same", first, first, false},
      {"unreadable", first, std::nullopt, true},
      {"size", first, ExecutableStamp{.size = 101, .mtime = first.mtime}, true},
      {"seconds", first, ExecutableStamp{.size = 100, .mtime = MTime{1700000001, 5}}, true},
      {"nanoseconds only", first, ExecutableStamp{.size = 100, .mtime = MTime{1700000000, 6}}, true},
      {"time lost", first, no_time, true},
      {"time appeared", no_time, first, true},
      {"no time either side", no_time, no_time, false},
      {"no time, size differs", no_time, ExecutableStamp{.size = 7, .mtime = std::nullopt}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(executable_changed(c.base, c.now), c.changed) << c.name;
}

TEST(HostWatcher, ReadsSizeAndNanosecondTime) {
  testing::TempDir dir;
  const auto file = dir / "exe";
  testing::write_file(file, "12345");
  auto stamp = read_stamp(file);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->size, 5u);
  ASSERT_TRUE(stamp->mtime.has_value());

  // Only the nanoseconds move: still a change.
  timespec times[2] = {{0, UTIME_OMIT},
                       {stamp->mtime->seconds, (stamp->mtime->nanoseconds + 1) % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_TRUE(executable_changed(*stamp, read_stamp(file)));

  std::filesystem::remove(file);
  EXPECT_EQ(read_stamp(file), std::nullopt);
}

}  // namespace
}  // namespace tarnu::host
