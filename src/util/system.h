#pragma once
// Facts about the running process and its environment, in one place.
#include <filesystem>
#include <optional>
#include <string>

namespace tarnu::util {

// The value of environment variable `name`, or nothing when it is unset. Thread-safe as long as
// nothing changes the environment (this program never does).
std::optional<std::string> env(const char* name);

// The image this process runs: stat() of it reads the executable file that was started, even after
// that file was replaced or removed.
inline constexpr const char* SELF_IMAGE = "/proc/self/exe";

// The resolved path of this program's executable (SELF_IMAGE), or nothing when the system cannot
// tell it.
std::optional<std::filesystem::path> self_executable();

// self_executable(), or the bare name "tarnu-native-host" when it is unknown.
std::filesystem::path self_executable_or_name();

// The text of an errno value, as strerror gives it. Thread-safe.
std::string errno_text(int error);

// Whether the errno value `error` says that this process (EMFILE) or the system (ENFILE) has no file
// descriptor left. Pure.
bool is_out_of_descriptors(int error);

}  // namespace tarnu::util
