#pragma once
// The terminal as a full-screen view uses it: keys one by one without echo, the alternate screen,
// no cursor, and every way out (a key, SIGINT, SIGTERM, SIGHUP, an error, a crash) giving the
// terminal back as it was. Single-threaded; one at a time per process.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tarnu::cli {

struct TerminalSize {
  std::size_t rows = 0;
  std::size_t columns = 0;
};

class FullScreen {
 public:
  // Takes over the terminal on `in_fd` (keys) and `out_fd` (the picture). Returns the reason when
  // either is no terminal or the terminal settings cannot be read or changed.
  static std::expected<FullScreen, std::string> enter(int in_fd, int out_fd);

  FullScreen(FullScreen&& other) noexcept;
  FullScreen& operator=(FullScreen&&) = delete;
  ~FullScreen() { leave(); }

  // Gives the terminal back (main screen, cursor, echo, line editing) and the signals their former
  // handling. Safe to call twice.
  void leave();

  // A descriptor that becomes readable when a signal came (SIGINT, SIGTERM, SIGHUP: leave;
  // SIGWINCH: the size changed) or when wake() was called; read_events() says which.
  int events_fd() const;
  // Makes events_fd() readable from another thread (a reply has arrived). Thread-safe.
  static void wake();
  struct Events {
    int leave_signal = 0;  // the signal that asks to leave, 0 for none
    bool resized = false;
    bool woken = false;
  };
  // Says what came since the last call, without blocking, and empties events_fd(). A leave signal
  // is never lost, whatever came before it; resizes and wakes that came together count once.
  Events read_events();
  // The signal that asks to leave, 0 for none yet: async-signal-safe, for a loop that is busy
  // writing to check between writes.
  static int leave_signal();

  TerminalSize size() const;
  int in_fd() const { return in_fd_; }
  int out_fd() const { return out_fd_; }

 private:
  FullScreen(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}
  int in_fd_;
  int out_fd_;
  bool active_ = false;
};

}  // namespace tarnu::cli
