#pragma once
// Finding the app's executable and starting it in the background when nobody answers.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "control/app_client.h"
#include "control/ipc_info.h"

namespace tarnu::control {

// The app to start: TARNU_APP_PATH when set and not empty; else the existing path named in
// `data_dir`/app-path; else "tarnu" beside `self`; else the bare name "tarnu".
std::filesystem::path app_executable_path(const std::filesystem::path& self,
                                          const std::optional<std::filesystem::path>& data_dir);

// Starts `path --background` with null streams, its directory as working directory and a process
// group of its own, without waiting for it (it outlives us). Returns the error text on failure.
std::expected<void, std::string> start_detached(const std::filesystem::path& path);

// Starts the app (unless a genuine one already answers) and waits until its fresh announcement
// passes the health check. One launch at a time per client; other threads wait for it.
std::expected<IpcInfo, AppError> launch_app(AppClient& client);

}  // namespace tarnu::control
