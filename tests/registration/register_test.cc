#include "registration/register.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "registration/manifest.h"
#include "registration/tree.h"
#include "support/temp_dir.h"

namespace tarnu::registration {
namespace {

namespace fs = std::filesystem;
using B = Browser;
using tarnu::testing::read_file;
using tarnu::testing::write_file;
using testing::Tree;

RegistrationOptions options_for(std::vector<Browser> browsers) {
  RegistrationOptions o = *parse_registration_options(std::vector<std::string>{});
  o.browsers = std::move(browsers);
  return o;
}

// Every regular file under `root`, relative to it, sorted.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).native());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RegisterBrowsers, AllRegistersOnlyWhatIsInstalledAndReachable) {
  Tree t;
  // Chromium and Firefox installed; Brave and Edge only inside sandboxes; Snap Firefox is reachable.
  t.mkdirs(
      {".config/chromium", ".mozilla/firefox", "snap/brave", ".var/app/com.microsoft.Edge", "snap/firefox"});
  auto report = register_browsers(options_for({}), "/opt/host", t.env());
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_EQ(files_under(t.home),
            (std::vector<std::string>{".config/chromium/NativeMessagingHosts/dev.tarnu.host.json",
                                      ".mozilla/native-messaging-hosts/dev.tarnu.host.json"}));
  EXPECT_EQ(read_file(t.cfg / "chromium/NativeMessagingHosts/dev.tarnu.host.json"),
            manifest_text(B::Chromium, "/opt/host", options_for({})));
  ASSERT_EQ(report->size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ((*report)[i].browser, ALL_BROWSERS[i]);
  EXPECT_TRUE((*report)[7].registered);  // chromium
  EXPECT_TRUE((*report)[7].points_to_this_host);
  EXPECT_TRUE((*report)[9].registered);   // firefox
  EXPECT_FALSE((*report)[2].registered);  // brave
}

TEST(RegisterBrowsers, NamedBrowsersAreWrittenEverywhereTheyRead) {
  Tree t;
  t.mkdirs({".config/google-chrome", ".config/google-chrome-unstable"});
  auto report = register_browsers(options_for({B::Opera, B::Waterfox, B::Vivaldi}), "./x", t.env());
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_EQ(files_under(t.home), (std::vector<std::string>{
                                     ".config/google-chrome/NativeMessagingHosts/dev.tarnu.host.json",
                                     ".config/opera/NativeMessagingHosts/dev.tarnu.host.json",
                                     ".config/vivaldi/NativeMessagingHosts/dev.tarnu.host.json",
                                     ".mozilla/native-messaging-hosts/dev.tarnu.host.json",
                                     ".waterfox/native-messaging-hosts/dev.tarnu.host.json",
                                 }));
  ASSERT_EQ(report->size(), 3u);
  EXPECT_EQ((*report)[0].browser, B::Opera);
  EXPECT_TRUE((*report)[0].registered);

  report = register_browsers(options_for({B::Chrome}), "/h", t.env());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(read_file(t.cfg / "google-chrome-unstable/NativeMessagingHosts/dev.tarnu.host.json"),
            read_file(t.cfg / "google-chrome/NativeMessagingHosts/dev.tarnu.host.json"));
}

TEST(RegisterBrowsers, RegisteringAgainLeavesTheFilesUntouched) {
  Tree t;
  t.mkdirs({".config/chromium", ".zen"});
  ASSERT_TRUE(register_browsers(options_for({}), "/h", t.env()).has_value());
  const fs::path a = t.cfg / "chromium/NativeMessagingHosts/dev.tarnu.host.json";
  const fs::path b = t.home / ".mozilla/native-messaging-hosts/dev.tarnu.host.json";
  auto id_a = testing::file_id(a), id_b = testing::file_id(b);
  std::string text_a = read_file(a);
  usleep(20000);
  ASSERT_TRUE(register_browsers(options_for({}), "/h", t.env()).has_value());
  EXPECT_TRUE(testing::same_id(id_a, testing::file_id(a)));
  EXPECT_TRUE(testing::same_id(id_b, testing::file_id(b)));
  EXPECT_EQ(read_file(a), text_a);
}

TEST(RegisterBrowsers, Failures) {
  Tree t;
  // A file where Vivaldi's configuration directory must be: the first error ends the command,
  // and what was written before it stays.
  write_file(t.cfg / "vivaldi", "not a directory");
  auto got = register_browsers(options_for({B::Edge, B::Vivaldi, B::Thorium}), "/h", t.env());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), (t.cfg / "vivaldi/NativeMessagingHosts").native() + ": Not a directory");
  EXPECT_TRUE(fs::exists(t.cfg / "microsoft-edge/NativeMessagingHosts/dev.tarnu.host.json"));
  EXPECT_FALSE(fs::exists(t.cfg / "thorium"));

  // Without a home: a named browser fails, all browsers succeed with nothing written.
  Environment no_home{std::nullopt, t.cfg.native()};
  got = register_browsers(options_for({B::Chromium}), "/h", no_home);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "cannot determine the home directory");
  got = register_browsers(options_for({}), "/h", no_home);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 12u);
  for (const auto& s : *got) EXPECT_EQ(s.note, "home directory not found");
}

TEST(UnregisterBrowsers, KeepsDirectoriesThatOtherBrowsersRead) {
  const std::string mozilla = ".mozilla/native-messaging-hosts/dev.tarnu.host.json";
  const std::string waterfox = ".waterfox/native-messaging-hosts/dev.tarnu.host.json";
  const std::string opera = ".config/opera/NativeMessagingHosts/dev.tarnu.host.json";
  const std::string stable = ".config/google-chrome/NativeMessagingHosts/dev.tarnu.host.json";
  const std::string beta = ".config/google-chrome-beta/NativeMessagingHosts/dev.tarnu.host.json";
  using Files = std::vector<std::string>;
  struct Case {
    Files present;
    std::vector<Browser> unregister;  // empty: all
    Files left;
  };
  const Case cases[] = {
      {{mozilla, waterfox}, {B::Firefox}, {mozilla, waterfox}},
      {{mozilla, waterfox}, {B::Firefox, B::Waterfox}, {mozilla}},
      {{mozilla, waterfox}, {B::Zen, B::Firefox, B::Waterfox}, {}},
      {{mozilla, waterfox}, {}, {}},
      // Chrome reads its stable directory, which is also Opera's second one.
      {{opera, stable}, {B::Opera}, {stable}},
      {{opera, stable, beta}, {B::Opera, B::Chrome}, {}},
      {{opera, beta}, {B::Chrome}, {opera}},
      {{}, {B::Chromium, B::Opera}, {}},  // nothing to remove is no failure
  };
  for (const auto& c : cases) {
    Tree t;
    for (const auto& f : c.present) write_file(t.home / f, "{}");
    auto report = unregister_browsers(options_for(c.unregister), t.env());
    ASSERT_TRUE(report.has_value()) << report.error().text();
    Files left = files_under(t.home);
    Files expected = c.left;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected) << c.present.size() << " files, " << c.unregister.size() << " browsers";
    EXPECT_EQ(report->size(), c.unregister.empty() ? 12u : c.unregister.size());
  }
}

TEST(UnregisterBrowsers, ReportIsComputedWithoutAHostPath) {
  Tree t;
  const std::string self = fs::read_symlink("/proc/self/exe").native();
  ASSERT_TRUE(register_browsers(options_for({B::Firefox}), self, t.env()).has_value());
  // Zen and Waterfox still read the Firefox manifest, so it stays, but the report no longer claims it.
  auto report = unregister_browsers(options_for({B::Firefox}), t.env());
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->size(), 1u);
  EXPECT_TRUE((*report)[0].registered);
  EXPECT_FALSE((*report)[0].points_to_this_host);
}

TEST(UnregisterBrowsers, Failures) {
  Tree t;
  // A manifest that is a non-empty directory cannot be removed.
  write_file(t.cfg / "thorium/NativeMessagingHosts/dev.tarnu.host.json/x", "");
  auto got = unregister_browsers(options_for({B::Thorium}), t.env());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            (t.cfg / "thorium/NativeMessagingHosts/dev.tarnu.host.json").native() + ": Is a directory");

  // A file where a directory would be holds no manifest: nothing to remove.
  write_file(t.cfg / "helium", "a file");
  EXPECT_TRUE(unregister_browsers(options_for({B::Helium}), t.env()).has_value());

  Environment no_home{"", t.cfg.native()};
  for (auto browsers : {std::vector<Browser>{}, std::vector<Browser>{B::Chromium}}) {
    got = unregister_browsers(options_for(browsers), no_home);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "cannot determine the home directory");
  }
}

}  // namespace
}  // namespace tarnu::registration
