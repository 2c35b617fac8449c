#include "control/ipc_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "json/reader.h"

namespace tarnu::control {
namespace {

// An announcement is a few hundred bytes; anything far larger is not one, and reading it whole
// would only cost memory.
constexpr std::size_t MAX_FILE_BYTES = 1024 * 1024;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > MAX_FILE_BYTES) {
      ::close(fd);
      if (n == 0) return text;
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

template <typename T>
std::optional<T> unsigned_member(const json::Value& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(n);
  }
  auto n = v.get<std::int64_t>();
  if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

}  // namespace

bool same_announcement(const IpcInfo& a, const IpcInfo& b) {
  return a.port == b.port && a.pid == b.pid && a.challenge == b.challenge && a.token == b.token &&
         a.version == b.version;
}

std::optional<IpcInfo> parse_ipc_info(std::string_view text) {
  auto doc = json::read(text, json::DuplicateNames::Reject);
  if (!doc || !doc->is_object()) return std::nullopt;
  IpcInfo info;
  bool has_port = false, has_token = false;
  for (const auto& [key, value] : doc->items()) {
    if (key == "port") {
      auto port = unsigned_member<std::uint16_t>(value);
      if (!port) return std::nullopt;
      info.port = *port;
      has_port = true;
    } else if (key == "token") {
      if (!value.is_string()) return std::nullopt;
      info.token = value.get<std::string>();
      has_token = true;
    } else if (key == "pid") {
      auto pid = unsigned_member<std::uint32_t>(value);
      if (!pid) return std::nullopt;
      info.pid = *pid;
    } else if (key == "version") {
      if (!value.is_string()) return std::nullopt;
      info.version = value.get<std::string>();
    } else if (key == "challenge") {
      if (!value.is_boolean()) return std::nullopt;
      info.challenge = value.get<bool>();
    }
  }
  if (!has_port || !has_token || info.port == 0 || info.token.empty()) return std::nullopt;
  return info;
}

bool IpcCache::same_stamp(const Stamp& a, const Stamp& b) {
  if (a.size != b.size || a.mtime.has_value() != b.mtime.has_value()) return false;
  return !a.mtime || (a.mtime->tv_sec == b.mtime->tv_sec && a.mtime->tv_nsec == b.mtime->tv_nsec);
}

std::optional<IpcInfo> IpcCache::read(bool force) {
  if (!path_) return std::nullopt;
  struct stat st;
  if (::stat(path_->c_str(), &st) != 0) {
    std::lock_guard lock(mutex_);
    cached_.reset();
    return std::nullopt;
  }
  Stamp now{static_cast<std::int64_t>(st.st_size), st.st_mtim};

  std::lock_guard lock(mutex_);
  if (cached_ && !force && same_stamp(stamp_, now)) return cached_;
  // Only a regular file can be an announcement; a pipe or a device would block or never end.
  std::optional<std::string> text = S_ISREG(st.st_mode) ? read_small_file(*path_) : std::nullopt;
  cached_ = text ? parse_ipc_info(*text) : std::nullopt;
  stamp_ = now;
  return cached_;
}

}  // namespace tarnu::control
