#pragma once
// The host's worker threads: one per message, joined at the end.
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarnu::host {

using Work = std::move_only_function<void()>;

class Workers {
 public:
  // Starts a thread running `body`; throws std::system_error when the system refuses one.
  using StartThread = std::function<std::thread(std::function<void()> body)>;

  explicit Workers(StartThread start =
                       [](std::function<void()> body) { return std::thread(std::move(body)); })
      : start_(std::move(start)) {}
  ~Workers() { join_all(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `work` on a new thread and returns at once. When the system refuses a new thread, waits
  // for a running worker to end and tries again; with no worker running, runs `work` right here.
  // Work is never dropped. Call from one thread only (the reading loop).
  void run(Work work);

  // Waits for every started worker to end, oldest first.
  void join_all();

 private:
  struct Worker {
    std::thread thread;
    Work work;  // owned here, so that a failed thread start gives it back
    bool done = false;
  };
  void reap_finished();
  void run_entry(Worker& entry);

  StartThread start_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::list<Worker> workers_;  // list: a worker keeps a pointer to its own entry
};

}  // namespace tarnu::host
