#pragma once
// The host's worker threads: every message on a thread of its own at once, from the shared worker pool,
// and every one waited for at the end.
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

  // Runs `work` at once on a worker and returns. When no worker is free and the system refuses a new
  // thread, waits for a running worker to finish and hands `work` to it; with no worker running, runs
  // `work` right here. Work is never dropped. Call from one thread only (the reading loop).
  void run(Work work);

  // Waits for every started worker to finish its message.
  void join_all() { pool_.wait_idle(); }

 private:
  util::WorkerPool pool_;
};

}  // namespace tarnu::host
