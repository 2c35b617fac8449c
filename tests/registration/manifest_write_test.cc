// A manifest is replaced whole or not at all: a write that fails half-way must leave the working
// manifest in place, and no temporary file behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "registration/manifest.h"
#include "support/temp_dir.h"

namespace tarnu::registration {
namespace {

namespace fs = std::filesystem;
using tarnu::testing::read_file;
using tarnu::testing::TempDir;
using tarnu::testing::write_file;

// Runs write_manifest in a child process whose files may not grow past `file_size_limit` bytes (a
// full disk or a quota, in small). Returns the child's exit status: 0 when the write succeeded.
int write_under_limit(const fs::path& file, const std::string& text, rlim_t file_size_limit) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of killing the process
    rlimit limit{file_size_limit, file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    ::_exit(write_manifest(file, text).has_value() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteManifest, AFailedWriteKeepsTheOldManifest) {
  TempDir tmp;
  const fs::path file = tmp / "hosts/dev.tarnu.host.json";
  const std::string old_text(90, 'o');
  write_file(file, old_text);
  const std::string new_text(300, 'n');
  EXPECT_EQ(write_under_limit(file, new_text, 100), 1);
  EXPECT_EQ(read_file(file), old_text);
  EXPECT_EQ(entries_in(tmp / "hosts"), 1u);  // the temporary file is gone

  EXPECT_EQ(write_under_limit(file, new_text, 1000), 0);
  EXPECT_EQ(read_file(file), new_text);
  EXPECT_EQ(entries_in(tmp / "hosts"), 1u);
}

TEST(WriteManifest, ModeAndLinksStayAsTheyWere) {
  TempDir tmp;
  const mode_t old_umask = ::umask(022);
  // A new manifest: 0666 less the umask.
  const fs::path file = tmp / "dev.tarnu.host.json";
  ASSERT_TRUE(write_manifest(file, "one").has_value());
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A rewritten one keeps its mode.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(write_manifest(file, "two").has_value());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(file), "two");
  // A link to a manifest elsewhere stays a link; the file it names gets the bytes.
  const fs::path link = tmp / "links/dev.tarnu.host.json";
  fs::create_directories(link.parent_path());
  fs::create_symlink(file, link);
  ASSERT_TRUE(write_manifest(link, "three").has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(file), "three");
  EXPECT_EQ(entries_in(tmp.path()), 2u);
  ::umask(old_umask);
}

// As root in a tree another user owns (sudo -E): a link that user made, for the manifest or for a
// directory on its way, is refused by name; what it leads to is neither written nor removed. Under the
// manifest's own name, removing takes the link itself away.
TEST(WriteManifest, AsRootAnotherUsersLinksAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as root and hand a link to another user";
  constexpr uid_t OTHER = 65534;
  struct Case {
    const char* name;
    const char* link;  // below the home, a link of OTHER's to `elsewhere` (a directory) or to `file`
    bool to_directory;
  };
  const Case cases[] = {
      {"the manifest", "chromium/NativeMessagingHosts/dev.tarnu.host.json", false},
      {"its directory", "chromium/NativeMessagingHosts", true},
      {"a directory above", "chromium", true},
      {"a directory above, and a doubled slash", "chromium", true},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path file = tmp / "root-file";
    const fs::path elsewhere = tmp / "elsewhere";
    write_file(file, "root's");
    write_file(elsewhere / "dev.tarnu.host.json", "root's");
    write_file(elsewhere / "NativeMessagingHosts/dev.tarnu.host.json", "root's");
    const fs::path link = tmp / "home" / c.link;
    fs::create_directories(link.parent_path());
    fs::create_symlink(c.to_directory ? elsewhere : file, link);
    ASSERT_EQ(::lchown(link.c_str(), OTHER, OTHER), 0);
    std::string manifest = (tmp / "home/chromium/NativeMessagingHosts/dev.tarnu.host.json").native();
    if (std::string_view(c.name).ends_with("doubled slash"))
      manifest = (tmp / "home/chromium/NativeMessagingHosts/").native() + "/dev.tarnu.host.json";
    const std::string refusal =
        link.native() + ": a link owned by another user (uid 65534), not followed as root";

    auto written = write_manifest(manifest, "new");
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error().text(), refusal) << c.name;
    auto removed = remove_manifest(manifest);
    if (c.to_directory) {
      ASSERT_FALSE(removed.has_value()) << c.name;
      EXPECT_EQ(removed.error().text(), refusal) << c.name;
    } else {
      EXPECT_TRUE(removed.has_value()) << c.name;
      EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << c.name;
    }
    EXPECT_EQ(read_file(file), "root's") << c.name;
    EXPECT_EQ(read_file(elsewhere / "dev.tarnu.host.json"), "root's") << c.name;
    EXPECT_EQ(read_file(elsewhere / "NativeMessagingHosts/dev.tarnu.host.json"), "root's") << c.name;
    EXPECT_EQ(entries_in(elsewhere), 2u) << c.name;
    EXPECT_EQ(entries_in(tmp.path()), 3u) << c.name;
  }
}

// Links of our own (root's, as root) are followed, to directories and to the manifest alike.
TEST(WriteManifest, OwnLinksAreFollowed) {
  TempDir tmp;
  write_file(tmp / "real/NativeMessagingHosts/dev.tarnu.host.json", "old");
  fs::create_directories(tmp / "home");
  fs::create_symlink(tmp / "real", tmp / "home/chromium");
  fs::create_directories(tmp / "home/firefox");
  fs::create_symlink("../../real/NativeMessagingHosts/dev.tarnu.host.json",
                     tmp / "home/firefox/dev.tarnu.host.json");
  ASSERT_TRUE(
      write_manifest(tmp / "home/chromium/NativeMessagingHosts/dev.tarnu.host.json", "new").has_value());
  EXPECT_EQ(read_file(tmp / "real/NativeMessagingHosts/dev.tarnu.host.json"), "new");
  ASSERT_TRUE(write_manifest(tmp / "home/firefox/dev.tarnu.host.json", "newer").has_value());
  EXPECT_TRUE(fs::is_symlink(tmp / "home/firefox/dev.tarnu.host.json"));
  EXPECT_EQ(read_file(tmp / "real/NativeMessagingHosts/dev.tarnu.host.json"), "newer");
  EXPECT_EQ(entries_in(tmp / "real/NativeMessagingHosts"), 1u);
  ASSERT_TRUE(remove_manifest(tmp / "home/chromium/NativeMessagingHosts/dev.tarnu.host.json").has_value());
  EXPECT_FALSE(fs::exists(tmp / "real/NativeMessagingHosts/dev.tarnu.host.json"));
}

}  // namespace
}  // namespace tarnu::registration
