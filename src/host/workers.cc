#include "host/workers.h"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.h"

namespace tarnu::host {
namespace {

void run_guarded(Work& work) {
  try {
    work();
  } catch (...) {
    // A worker that fails ends without a reply; the host carries on.
  }
}

}  // namespace

void Workers::run_entry(Worker& entry) {
  run_guarded(entry.work);
  entry.work = nullptr;  // free the message now, not when the entry is reaped
  std::lock_guard held(mutex_);
  entry.done = true;
  finished_.notify_all();
}

void Workers::reap_finished() {
  std::list<Worker> finished;
  {
    std::lock_guard held(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  // A finished worker has only its exit left to do: these joins return at once.
  for (Worker& worker : finished) worker.thread.join();
}

void Workers::run(Work work) {
  while (true) {
    {
      std::unique_lock held(mutex_);
      Worker& entry = workers_.emplace_back();
      entry.work = std::move(work);
      try {
        // Under the lock, so that the worker cannot mark its entry done before the handle is stored.
        entry.thread = start_([this, &entry] { run_entry(entry); });
      } catch (const std::system_error& error) {
        work = std::move(entry.work);
        workers_.pop_back();
        if (workers_.empty()) {
          // Nothing to wait for: handle this message on the reading thread rather than drop it.
          held.unlock();
          log::log("ERROR", fmt::format("cannot start a worker thread ({}); handling the message inline",
                                        error.what()));
          run_guarded(work);
          return;
        }
        log::log("ERROR", fmt::format("cannot start a worker thread ({}); waiting for a running one to end",
                                      error.what()));
        finished_.wait(
            held, [this] { return std::ranges::any_of(workers_, [](const Worker& w) { return w.done; }); });
        held.unlock();
        reap_finished();
        continue;
      }
    }
    // Reaped after the new worker has started, not before: a worker that has just sent its reply
    // may still be exiting, and waiting for that would delay this message.
    reap_finished();
    return;
  }
}

void Workers::join_all() {
  std::list<Worker> all;
  {
    std::lock_guard held(mutex_);
    all.swap(workers_);
  }
  for (Worker& worker : all) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

}  // namespace tarnu::host
