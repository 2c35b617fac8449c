#pragma once
// A throwaway home directory for registration tests, handed to the code as its environment.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "registration/browsers.h"
#include "support/temp_dir.h"

namespace tarnu::registration::testing {

struct Tree {
  tarnu::testing::TempDir tmp;
  std::filesystem::path home = tmp / "home";
  std::filesystem::path cfg = home / ".config";

  Tree() { std::filesystem::create_directories(home); }
  Environment env() const { return {home.native(), std::nullopt}; }
  // Creates the directories named relative to HOME.
  void mkdirs(std::initializer_list<const char*> relative) const {
    for (const char* r : relative) std::filesystem::create_directories(home / r);
  }
};

struct FileId {
  dev_t dev;
  ino_t ino;
  timespec mtime;
};

inline FileId file_id(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {st.st_dev, st.st_ino, st.st_mtim};
}

inline bool same_id(const FileId& a, const FileId& b) {
  return a.dev == b.dev && a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec;
}

}  // namespace tarnu::registration::testing
