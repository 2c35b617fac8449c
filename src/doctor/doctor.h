#pragma once
// `doctor`: finds what keeps a browser from starting this program, or this program from reaching the
// app, and says how to mend it. Looks only: it writes nothing and never starts the app. It stands
// above the modes: it reads manifests through registration/ and asks the app through control/.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "registration/acceptance.h"
#include "registration/browsers.h"

namespace tarnu::doctor {

using registration::Browser;
using registration::Environment;
using registration::Installation;
using registration::ManifestReview;

enum class Level { Ok, Info, Warning, Problem };

// One line of the diagnosis: what was looked at, what was found, and the fix when there is one.
struct Check {
  Level level = Level::Ok;
  std::string topic;  // the browser's key, or "app"
  std::string text;
  std::string fix;  // empty when there is nothing to do
};

struct ManifestFinding {
  std::filesystem::path file;
  bool system = false;  // a system-wide manifest rather than one in the user's directories
  ManifestReview review;
  bool points_to_this_host = false;
  bool used = false;  // the one the browser reads
};

struct BrowserFindings {
  Browser browser = Browser::Chrome;
  Installation installation;
  std::vector<ManifestFinding> manifests;  // in the order the browser looks for them
};

struct AppFindings {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> announcement;  // ipc.json, when the data directory is known
  std::string announcement_state;                     // "missing", "invalid", "valid"
  std::optional<unsigned> port;
  bool healthy = false;
  // The status of a read-only control request, asked only of an app that proved itself.
  std::optional<int> control_status;
  std::filesystem::path app_path;
  std::string app_path_source;  // "TARNU_APP_PATH", "app-path", "beside this program", "bare name"
  bool app_executable = false;
};

struct DoctorReport {
  std::filesystem::path program;
  std::vector<BrowserFindings> browsers;
  std::optional<AppFindings> app;
  std::vector<Check> checks;
  bool ok() const;
};

// Where doctor looks. current() is this process's view; tests give throwaway trees.
struct DoctorSetup {
  Environment env;
  std::filesystem::path system_root = "/";
  std::filesystem::path self;                     // this program
  std::optional<std::filesystem::path> data_dir;  // the app's data directory
  bool examine_app = true;
  // The extension IDs besides the built-in ones that the host admits (TARNU_EXTENSION_IDS).
  std::vector<std::string> extension_ids;
  static DoctorSetup current();
};

// Looks at every browser of the catalogue and, when asked, at the app. Never fails.
DoctorReport diagnose(const DoctorSetup& setup);

// The report for people: one line per check, colours only when `colour` is set. Every text that comes
// from outside (paths, manifests, the announcement) is shown util::printable().
std::string doctor_text(const DoctorReport& report, bool colour);

// The report for scripts, as indented JSON without a final line feed.
std::string doctor_json(const DoctorReport& report);

// The entry of `doctor [--json]`: prints the report and returns 0 when nothing is wrong, 1 when
// something is, 2 on wrong arguments.
int run_doctor(std::span<const std::string> args);

}  // namespace tarnu::doctor
