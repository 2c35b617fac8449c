#include "util/worker_pool.h"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace tarnu::util {

WorkerPool::WorkerPool(Clock::duration idle_limit, StartThread start)
    : idle_limit_(idle_limit), start_(std::move(start)) {}

WorkerPool::~WorkerPool() {
  wait_idle();
  std::unique_lock lock(mutex_);
  stopping_ = true;
  task_ready_.notify_all();
  ++waiters_;
  changed_.wait(lock, [this] { return threads_ == 0; });
  --waiters_;
}

std::expected<void, std::string> WorkerPool::try_run(Task& task) {
  {
    std::unique_lock lock(mutex_);
    ++running_;
    if (parked_ > handed_.size()) {
      // A parked worker is free for it: one wake-up, and no thread to create.
      handed_.push_back(std::move(task));
      lock.unlock();
      task_ready_.notify_one();
      return {};
    }
    ++threads_;
  }
  // The new thread owns the task from its first instruction; until the thread exists, the task is ours
  // to give back.
  std::unique_ptr<Task> first;
  try {
    first = std::make_unique<Task>(std::move(task));
    std::function<void()> body = [this, raw = first.get()] {
      Task own = std::move(*raw);
      delete raw;
      work(std::move(own));
    };
    std::thread thread = start_ ? start_(std::move(body)) : std::thread(std::move(body));
    first.release();
    thread.detach();
    return {};
  } catch (const std::exception& error) {
    if (first) task = std::move(*first);
    std::lock_guard lock(mutex_);
    --threads_;
    --running_;
    if (waiters_ > 0) changed_.notify_all();
    return std::unexpected(std::string(error.what()));
  }
}

void WorkerPool::work(Task task) {
  for (;;) {
    try {
      task();
    } catch (...) {
      // A task that fails ends without an answer; its worker and the others carry on.
    }
    task = nullptr;  // the message goes now, not when the next one arrives

    std::unique_lock lock(mutex_);
    --running_;
    ++parked_;
    if (waiters_ > 0) changed_.notify_all();
    const auto give_up = Clock::now() + idle_limit_;
    while (handed_.empty() && !stopping_) {
      if (task_ready_.wait_until(lock, give_up) == std::cv_status::timeout) break;
    }
    --parked_;
    if (!handed_.empty()) {
      task = std::move(handed_.front());
      handed_.pop_front();
      continue;
    }
    // Idle for too long, or the pool is going: this thread ends. Notified under the lock, so that the
    // pool's destructor cannot free the condition variable under the notification.
    --threads_;
    if (waiters_ > 0) changed_.notify_all();
    return;
  }
}

bool WorkerPool::wait_for_parked() {
  std::unique_lock lock(mutex_);
  ++waiters_;
  changed_.wait(lock, [this] { return parked_ > handed_.size() || running_ == 0; });
  --waiters_;
  return parked_ > handed_.size();
}

bool WorkerPool::wait_idle(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  ++waiters_;
  bool idle = true;
  if (deadline) {
    idle = changed_.wait_until(lock, *deadline, [this] { return running_ == 0; });
  } else {
    changed_.wait(lock, [this] { return running_ == 0; });
  }
  --waiters_;
  return idle;
}

std::size_t WorkerPool::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

}  // namespace tarnu::util
