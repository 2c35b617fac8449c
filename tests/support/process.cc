#include "support/process.h"
#include "util/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tarnu::testing {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Child::Child(const std::string& program, const ProcessOptions& options) {
  auto in = util::pipe(), out = util::pipe(), err = util::pipe();
  if (!in || !out || !err) throw std::runtime_error("pipe failed");

  // Build argv and envp before forking: only async-signal-safe calls after fork.
  std::vector<std::string> args{program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : options.env_unset) drop = drop || u == name;
    for (const auto& [n, v] : options.env_set) drop = drop || n == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [n, v] : options.env_set) env.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in->read.get(), 0);
    dup2(out->write.get(), 1);
    dup2(err->write.get(), 2);
    signal(SIGPIPE, SIG_DFL);
    if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  in_ = in->write.release();
  out_fd_ = out->read.release();
  err_fd_ = err->read.release();
}

Child::~Child() {
  if (in_ >= 0) close(in_);
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool Child::write_stdin(std::string_view bytes) {
  // Keep our own process alive when the child has closed its end.
  signal(SIGPIPE, SIG_IGN);
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Child::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::pump(Clock::time_point deadline, bool until_exit) {
  // One round of reading whatever is available on stdout and stderr, waiting until the deadline.
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) {
    if (until_exit) usleep(5000);
    return;
  }
  int ready = poll(fds, static_cast<nfds_t>(n), std::min(remaining_ms(deadline), until_exit ? 20 : 1 << 30));
  if (ready <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[65536];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == out_fd_;
    if (got > 0) {
      (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
}

std::string Child::read_stdout(std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (out_.size() < count && out_fd_ >= 0 && Clock::now() < deadline) pump(deadline, false);
  std::size_t take = std::min(count, out_.size());
  std::string result = out_.substr(0, take);
  out_.erase(0, take);
  return result;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto nl = out_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_.substr(0, nl);
      out_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0 || Clock::now() >= deadline) return std::nullopt;
    pump(deadline, false);
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!status_) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    pump(deadline, true);
  }
  // Drain what the child left in the pipes (its own children may hold them open: bounded wait).
  auto drain_deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
  while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < drain_deadline) pump(drain_deadline, true);
  return status_;
}

ProcessResult run_process(const std::string& program, const ProcessOptions& options, std::string_view input,
                          std::chrono::milliseconds timeout) {
  Child child(program, options);
  child.write_stdin(input);
  child.close_stdin();
  auto status = child.wait(timeout);
  return {status, child.stdout_text(), child.stderr_text()};
}

}  // namespace tarnu::testing
