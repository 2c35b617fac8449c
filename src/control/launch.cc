#include "control/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "control/client_impl.h"
#include "control/health.h"
#include "log/log.h"
#include "util/system.h"
#include "util/text.h"

namespace tarnu::control {
namespace {

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The text of "app-path": trimmed, leading byte-order marks removed, trimmed again.
std::optional<std::filesystem::path> app_path_file(const std::filesystem::path& dir) {
  int fd = ::open((dir / "app-path").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 64 * 1024)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0 || !util::is_valid_utf8(text)) return std::nullopt;
  std::string_view s = util::trim_unicode(text);
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  while (s.starts_with(BOM)) s.remove_prefix(BOM.size());
  s = util::trim_unicode(s);
  if (s.empty() || !metadata_readable(std::filesystem::path(s))) return std::nullopt;
  return std::filesystem::path(s);
}

// Reports errno to the parent through the pipe, then ends the child. Only async-signal-safe calls.
[[noreturn]] void child_fail(int pipe_fd) {
  int error = errno;
  [[maybe_unused]] auto n = ::write(pipe_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::filesystem::path app_executable_path(const std::filesystem::path& self,
                                          const std::optional<std::filesystem::path>& data_dir) {
  if (auto v = util::env("TARNU_APP_PATH"); v && !v->empty()) return std::filesystem::path(*v);
  if (data_dir) {
    if (auto p = app_path_file(*data_dir)) return *p;
  }
  if (self.has_parent_path()) return self.parent_path() / "tarnu";
  return "tarnu";
}

std::expected<void, std::string> start_detached(const std::filesystem::path& path) {
  if (!metadata_readable(path)) return std::unexpected("app executable not found");
  std::error_code ec;
  // Absolute, because the child changes its directory before it runs the path.
  const std::filesystem::path exe = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  const std::string exe_text = exe.string();
  const std::string dir_text = exe.parent_path().string();
  char background[] = "--background";
  char* const argv[] = {const_cast<char*>(exe_text.c_str()), background, nullptr};

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(util::errno_text(errno));

  // Two forks: the middle process ends at once and is reaped here, so the app is adopted by init
  // and never becomes our zombie. Between fork and exec only async-signal-safe calls are made.
  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(util::errno_text(error));
  }
  if (middle == 0) {
    ::close(fds[0]);
    pid_t app = ::fork();
    if (app < 0) child_fail(fds[1]);
    if (app > 0) ::_exit(0);
    if (::setpgid(0, 0) != 0) child_fail(fds[1]);
    if (::chdir(dir_text.c_str()) != 0) child_fail(fds[1]);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) child_fail(fds[1]);
    for (int target = 0; target < 3; ++target) {
      if (::dup2(null_fd, target) < 0) child_fail(fds[1]);
    }
    if (null_fd > 2) ::close(null_fd);
    // We ignore SIGPIPE and may block signals in this thread; the app starts with the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(exe_text.c_str(), argv);
    child_fail(fds[1]);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes without a byte when exec succeeds; otherwise it carries the child's errno.
  int error = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof error)) return std::unexpected(util::errno_text(error));
  return {};
}

std::expected<IpcInfo, AppError> launch_app(AppClient& client) {
  using Clock = std::chrono::steady_clock;
  auto& impl = client.impl();
  const LaunchTiming timing = impl.timing;
  std::lock_guard lock(impl.launch_mutex);

  // Another thread or process may have started the app while we waited for the lock.
  if (auto info = impl.ipc.read(true); info && check_health(client, *info, timing.health_limit)) return *info;

  const auto start = Clock::now();
  const std::optional<IpcInfo> snapshot = impl.ipc.read(false);
  const std::string path = impl.app_path.string();
  if (auto started = start_detached(impl.app_path); !started) {
    log::log("ERROR", fmt::format("launching {} failed: {}", path, started.error()));
    return std::unexpected(
        AppError{"app_unreachable", fmt::format("could not start Tarnu ({}): {}", path, started.error())});
  }
  log::log("INFO", fmt::format("launched {} --background", path));

  for (;;) {
    if (Clock::now() - start >= timing.longest_wait) {
      return std::unexpected(AppError{
          "app_unreachable",
          fmt::format("Tarnu did not start within {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(timing.longest_wait).count())});
    }
    std::this_thread::sleep_for(timing.poll_pause);
    auto info = impl.ipc.read(true);
    if (!info) continue;
    // The old announcement is not even probed right after the start: the old app may still be
    // going away, and the new one has had no time to write its own.
    if (snapshot && same_announcement(*info, *snapshot) && Clock::now() - start <= timing.unchanged_window)
      continue;
    if (check_health(client, *info, timing.health_limit)) {
      if (log::debug_enabled())
        log::log("DEBUG", "app up after " + util::duration_text(Clock::now() - start));
      return *info;
    }
  }
}

}  // namespace tarnu::control
