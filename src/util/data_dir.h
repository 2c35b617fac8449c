#pragma once
#include <filesystem>
#include <optional>

namespace tarnu::util {

// The app's data directory: TARNU_DATA_DIR when set and not empty; "data" beside this program when
// "portable.txt" is there; XDG_DATA_HOME/tarnu (absolute only); HOME/.local/share/tarnu; else none.
// Computed afresh on each call; thread-safe.
std::optional<std::filesystem::path> data_dir();

}  // namespace tarnu::util
