#pragma once
// Threads for messages: every task starts at once on a thread of its own. A worker that finishes a task
// parks and takes the next one instead of ending, so that a steady stream of messages does not pay for a
// new thread each; a worker left parked for the idle limit ends, so that an idle process holds no spare
// threads for long.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarnu::util {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  // Starts a thread running `body`; throws std::system_error when the system refuses one. A seam for
  // tests; the thread is detached by the pool.
  using StartThread = std::function<std::thread(std::function<void()> body)>;
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds DEFAULT_IDLE_LIMIT{10};

  explicit WorkerPool(Clock::duration idle_limit = DEFAULT_IDLE_LIMIT, StartThread start = {});
  // Waits for every task to end, then for every worker to go.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` at once: on a parked worker, or else on a new thread. When no worker is parked and the
  // system refuses a new thread, `task` is left as it was and the error's text comes back. A task that
  // throws ends without taking its worker with it. Thread-safe.
  std::expected<void, std::string> try_run(Task& task);

  // Waits until a worker is parked and free to take a task. True when one is; false when none is and no
  // task is running (then none would ever park). Thread-safe.
  bool wait_for_parked();

  // Waits until no task is running, or until `deadline` passes. True when none is. Thread-safe.
  bool wait_idle(std::optional<Clock::time_point> deadline = std::nullopt);

  // How many tasks are running, and how many threads the pool holds (running or parked).
  std::size_t running() const;
  std::size_t threads() const;

 private:
  void work(Task first);

  const Clock::duration idle_limit_;
  StartThread start_;
  mutable std::mutex mutex_;
  std::condition_variable task_ready_;  // parked workers wait here
  std::condition_variable changed_;     // a task ended or a worker went; for the waits above
  std::deque<Task> handed_;             // tasks given to parked workers, not yet taken
  std::size_t parked_ = 0;              // workers waiting for a task (some may be about to take one)
  std::size_t running_ = 0;             // tasks handed out and not yet ended
  std::size_t threads_ = 0;
  std::size_t waiters_ = 0;  // threads in the waits above: nobody to notify when zero
  bool stopping_ = false;
};

}  // namespace tarnu::util
