#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <utility>

#include "util/fd.h"

namespace tarnu::cli {
namespace {

// Alternate screen, cursor hidden, screen cleared; and back: attributes reset, cursor shown, main screen.
constexpr std::string_view ENTER = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
constexpr std::string_view LEAVE = "\x1b[0m\x1b[?25h\x1b[?1049l";

constexpr int LEAVE_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t HANDLED = std::size(LEAVE_SIGNALS) + std::size(CRASH_SIGNALS) + 1;  // + SIGWINCH

// What a signal handler needs to give the terminal back: plain data, set before the handlers go in.
struct Saved {
  termios attributes{};
  int in_fd = -1;
  int out_fd = -1;
  int pipe_read = -1;
  std::atomic<int> pipe_write = -1;  // -1 once left: a late wake() writes nowhere
  int signals[HANDLED] = {};
  struct sigaction former[HANDLED] = {};
};
Saved saved;

// What the signals asked for, kept in flags rather than in the pipe's bytes: the pipe only wakes the
// loop, and when it is full (a storm of resizes while the terminal takes no output) a byte that is
// dropped loses nothing. Atomics rather than plain flags, for a signal may land on any thread.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
std::atomic<int> leave_asked = 0;  // the first leave signal, kept until the process leaves
std::atomic<bool> resize_asked = false;
std::atomic<bool> wake_asked = false;

// Async-signal-safe. A full pipe is readable already, so a byte it refuses is not missed.
void nudge() {
  const unsigned char byte = 0;
  (void)!::write(saved.pipe_write.load(), &byte, 1);
}

// Async-signal-safe: write() and tcsetattr() only.
void restore_terminal() {
  std::size_t done = 0;
  while (done < LEAVE.size()) {
    ssize_t n = ::write(saved.out_fd, LEAVE.data() + done, LEAVE.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  (void)::tcsetattr(saved.in_fd, TCSANOW, &saved.attributes);
}

void on_signal(int signal) {
  const int saved_errno = errno;
  if (signal == SIGWINCH) {
    resize_asked = true;
  } else {
    int none = 0;
    leave_asked.compare_exchange_strong(none, signal);
  }
  nudge();
  errno = saved_errno;
}

// A crash still gives the terminal back; the handler is reset on entry, so raising the signal again
// ends the process the way it would have ended.
void on_crash(int signal) {
  restore_terminal();
  std::raise(signal);
}

void install(std::size_t slot, int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigfillset(&action.sa_mask);
  saved.signals[slot] = signal;
  ::sigaction(signal, &action, &saved.former[slot]);
}

}  // namespace

std::expected<FullScreen, std::string> FullScreen::enter(int in_fd, int out_fd) {
  if (::isatty(in_fd) != 1 || ::isatty(out_fd) != 1) return std::unexpected("not a terminal");
  termios attributes{};
  if (::tcgetattr(in_fd, &attributes) != 0) return std::unexpected("cannot read the terminal's settings");
  auto pipe = util::pipe(O_CLOEXEC | O_NONBLOCK);
  if (!pipe) return std::unexpected("cannot make a pipe");

  saved.attributes = attributes;
  saved.in_fd = in_fd;
  saved.out_fd = out_fd;
  saved.pipe_read = pipe->read.release();
  saved.pipe_write = pipe->write.release();
  leave_asked = 0;
  resize_asked = false;
  wake_asked = false;
  std::size_t slot = 0;
  for (int s : LEAVE_SIGNALS) install(slot++, s, on_signal, 0);
  install(slot++, SIGWINCH, on_signal, SA_RESTART);
  for (int s : CRASH_SIGNALS) install(slot++, s, on_crash, SA_RESETHAND);

  FullScreen screen(in_fd, out_fd);
  screen.active_ = true;
  // Keys arrive one by one, unechoed; Ctrl-C, Ctrl-Z and Ctrl-S are keys like the others.
  termios raw = attributes;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | ISTRIP | BRKINT);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    screen.leave();
    return std::unexpected("cannot change the terminal's settings");
  }
  (void)util::write_all(out_fd, ENTER);
  return screen;
}

FullScreen::FullScreen(FullScreen&& other) noexcept
    : in_fd_(other.in_fd_), out_fd_(other.out_fd_), active_(std::exchange(other.active_, false)) {}

void FullScreen::leave() {
  if (!active_) return;
  active_ = false;
  restore_terminal();
  for (std::size_t i = 0; i < HANDLED; ++i) ::sigaction(saved.signals[i], &saved.former[i], nullptr);
  ::close(saved.pipe_write.exchange(-1));
  ::close(saved.pipe_read);
  saved.pipe_read = -1;
}

int FullScreen::events_fd() const {
  return saved.pipe_read;
}

void FullScreen::wake() {
  wake_asked = true;
  nudge();
}

int FullScreen::leave_signal() {
  return leave_asked.load();
}

FullScreen::Events FullScreen::read_events() {
  // The pipe first, the flags after: a signal in between leaves a byte behind, which only wakes
  // the loop once more.
  unsigned char bytes[256];
  for (;;) {
    ssize_t n = ::read(saved.pipe_read, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  Events events;
  events.leave_signal = leave_asked.load();
  events.resized = resize_asked.exchange(false);
  events.woken = wake_asked.exchange(false);
  return events;
}

TerminalSize FullScreen::size() const {
  winsize size{};
  if (::ioctl(out_fd_, TIOCGWINSZ, &size) != 0) return {24, 80};
  return {size.ws_row, size.ws_col};
}

}  // namespace tarnu::cli
