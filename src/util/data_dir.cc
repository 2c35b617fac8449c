#include "util/data_dir.h"

#include <sys/stat.h>

#include "util/system.h"

namespace tarnu::util {

std::optional<std::filesystem::path> data_dir() {
  namespace fs = std::filesystem;
  if (auto v = util::env("TARNU_DATA_DIR"); v && !v->empty()) return fs::path(*v);
  if (auto exe = util::self_executable(); exe && exe->has_parent_path()) {
    fs::path dir = exe->parent_path();
    // Any entry will do, a directory too: its metadata only has to be readable.
    struct stat st;
    if (::stat((dir / "portable.txt").c_str(), &st) == 0) return dir / "data";
  }
  if (auto v = util::env("XDG_DATA_HOME"); v && !v->empty() && v->front() == '/')
    return fs::path(*v) / "tarnu";
  if (auto v = util::env("HOME"); v && !v->empty()) return fs::path(*v) / ".local" / "share" / "tarnu";
  return std::nullopt;
}

}  // namespace tarnu::util
