#pragma once
// The host's threads, as leader and followers: one thread at a time holds the reading of standard
// input. It reads a frame and answers it itself; when it must wait (for the app, or for a browser that
// leaves its replies unread) while more input is there, or before anything that takes long (a long
// message, a long reply), it passes the reading on to a parked follower, or to a new thread, and then
// goes on with its own message. A message is never handed over: the thread that read it answers it.
// Only the reading moves, and only when a message would otherwise wait behind another, so in steady
// traffic one thread reads and answers everything and nobody is woken. A thread done with its message
// parks as a follower; one parked for the idle limit ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "util/fd.h"

namespace tarnu::host {

class Readers;

// The reading role, held by the thread that `Readers` called `serve` on.
class Turn {
 public:
  // Hands the reading of the input to another thread, at once, and returns: this thread keeps only its
  // message. When no thread can be started and other threads are busy, waits for one of them to park and
  // hands the reading to it; with nothing else running, keeps the reading (the message is then handled
  // before the next one is read). Does nothing the second time.
  void pass_on();
  // Whether the reading went to another thread.
  bool passed() const { return passed_; }
  // Until the result goes, input arriving on `fd` while this thread waits (util::wait_ready) passes the
  // reading on. Nothing to watch once the reading has gone.
  std::optional<util::InputWatch> pass_on_when_input(int fd);

 private:
  friend class Readers;
  explicit Turn(Readers& readers) : readers_(readers) {}
  Readers& readers_;
  bool passed_ = false;
};

class Readers {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads one frame and deals with it, calling turn.pass_on() before any long piece of work. Returns
  // false when the input has ended (no thread reads again), true otherwise. Whatever it throws ends that
  // message only.
  using Serve = std::function<bool(Turn& turn)>;
  // Starts a thread running `body`; throws std::system_error when the system refuses one. A seam for
  // tests; the thread is detached.
  using StartThread = std::function<std::thread(std::function<void()> body)>;

  static constexpr std::chrono::seconds DEFAULT_IDLE_LIMIT{10};

  explicit Readers(Serve serve, StartThread start = {}, Clock::duration idle_limit = DEFAULT_IDLE_LIMIT);
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // Serves the input with the calling thread as the first reader. Returns once the input has ended,
  // every message read has been dealt with and every other thread has gone.
  void run();

  // Threads other than the one in run() that are alive (busy or parked).
  std::size_t threads() const;
  // Threads parked as followers, the one in run() included.
  std::size_t parked() const;

 private:
  friend class Turn;
  void pass_on(Turn& turn);
  // Serves while this thread holds the reading: true once the reading went to another thread, false
  // once the input has ended.
  bool lead();
  // Parks until this thread gets the reading (true) or has nothing more to do (false).
  bool follow(bool may_retire);
  void start_reader();  // throws when no thread can be started
  void member();        // the body of every thread started here

  Serve serve_;
  StartThread start_;
  const Clock::duration idle_limit_;

  mutable std::mutex mutex_;
  std::condition_variable promoted_;  // parked followers wait here
  std::condition_variable changed_;   // a thread parked or went, or the input ended
  std::size_t parked_ = 0;            // followers waiting for the reading (some may be about to take it)
  std::size_t pending_ = 0;           // readings handed to parked followers, not yet taken
  std::size_t threads_ = 0;           // threads started here and not yet gone
  std::size_t waiters_ = 0;           // threads waiting on changed_: nobody to notify when zero
  bool ended_ = false;                // the input has ended
};

}  // namespace tarnu::host
