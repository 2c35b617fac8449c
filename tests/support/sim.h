#pragma once
// Running the app simulator (tarnu-app-sim) from process tests.
//
//   TempDir dir;
//   SimApp app(dir.path(), {"--no-challenge"});   // waits until its ipc.json is there
//   ... run tarnu-native-host with TARNU_DATA_DIR=dir.path() ...
//   app.stop();                                   // SIGTERM; its ipc.json is gone afterwards
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "support/paths.h"
#include "support/process.h"

namespace tarnu::testing {

// What an ipc.json announces.
struct IpcFile {
  int port = 0;
  std::string token;
  pid_t pid = 0;
  std::string version;
  bool challenge = false;
};

// The ipc.json in `data_dir`, or nothing when it is missing, not JSON or lacks "port" or "token".
std::optional<IpcFile> read_ipc_file(const std::filesystem::path& data_dir);

// A running tarnu-app-sim whose data directory (TARNU_DATA_DIR) is `data_dir`.
class SimApp {
 public:
  // Starts TARNU_SIM_EXE with `switches` and waits until it has written its own ipc.json (one with
  // its pid: a stale file left in the directory does not count). Throws std::runtime_error, with
  // the simulator's standard error, when that does not happen within `ready_within`.
  // "--record FILE" among the switches makes record() read FILE.
  explicit SimApp(std::filesystem::path data_dir, std::vector<std::string> switches = {},
                  std::chrono::milliseconds ready_within = std::chrono::seconds(10));
  // Stops the simulator (SIGTERM, then SIGKILL when it does not end).
  ~SimApp();
  SimApp(const SimApp&) = delete;
  SimApp& operator=(const SimApp&) = delete;

  int port() const { return ipc_.port; }
  const std::string& token() const { return ipc_.token; }
  pid_t pid() const;
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const IpcFile& ipc() const { return ipc_; }

  // The lines of the record file so far, each parsed (a line that is not JSON becomes a string);
  // empty without "--record".
  std::vector<json::Value> record() const;

  // Sends SIGTERM and waits (bounded) for the exit: its exit status, or nothing when it hung (it
  // is then killed). Also right after the simulator ended by itself (--exit-after). Idempotent.
  std::optional<int> stop(std::chrono::milliseconds within = std::chrono::seconds(10));
  // The simulator's standard error so far (complete once it has stopped).
  std::string stderr_text() const;

 private:
  std::filesystem::path data_dir_;
  std::optional<std::filesystem::path> record_path_;
  std::unique_ptr<Child> child_;
  IpcFile ipc_;
  std::optional<std::optional<int>> status_;
};

// Ends a simulator that tarnu-native-host started (it is not our child): SIGTERM to the pid in
// `data_dir`'s ipc.json, then waits (bounded) until that process is gone. False when there was
// no ipc.json or the process outlived the wait (it is then sent SIGKILL).
bool stop_announced_app(const std::filesystem::path& data_dir,
                        std::chrono::milliseconds within = std::chrono::seconds(10));

}  // namespace tarnu::testing
