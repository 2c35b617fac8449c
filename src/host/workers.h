#pragma once
// The host's worker threads: every message on a thread of its own at once, from the shared worker pool,
// and every one waited for at the end.
#include <cstddef>
#include <functional>
#include <thread>

#include "util/worker_pool.h"

namespace tarnu::host {

using Work = util::WorkerPool::Task;

class Workers {
 public:
  using StartThread = util::WorkerPool::StartThread;

  explicit Workers(StartThread start = {}) : pool_(util::WorkerPool::DEFAULT_IDLE_LIMIT, std::move(start)) {}
  ~Workers() { join_all(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts `work` at once on another thread: a parked worker or a new one. When no worker is free and
  // the system refuses a new thread, waits for a running worker to finish and hands `work` to it. When
  // nothing runs that could finish (besides the caller's own `own_tasks`: 1 when the caller is itself a
  // worker), returns false with `work` untouched: the caller runs it. Logs each refusal. Called by one
  // thread at a time (the one reading messages).
  bool start(Work& work, std::size_t own_tasks = 0);

  // Runs `work` on another thread as start() does, or right here when it returns false. Work is never
  // dropped; work that throws ends quietly.
  void run(Work work);

  // Waits for every started worker to finish its message.
  void join_all() { pool_.wait_idle(); }

 private:
  util::WorkerPool pool_;
};

}  // namespace tarnu::host
