#pragma once
#include <filesystem>
#include <string>

namespace tarnu::testing {

// A fresh directory under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `path`, creating missing parent directories.
void write_file(const std::filesystem::path& path, std::string_view text);
// The whole content of `path` (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace tarnu::testing
