#include "host/workers.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace tarnu::host {
namespace {

// A thread starter that refuses whenever `refuse` says so, as a system out of threads would.
struct Starter {
  std::mutex mutex;
  std::vector<bool> refusals;  // consumed one per start attempt; empty: start
  int attempts = 0;
  std::promise<void> refused;  // set at the first refusal
  bool refused_once = false;

  Workers::StartThread get() {
    return [this](std::function<void()> body) {
      std::lock_guard held(mutex);
      ++attempts;
      bool refuse = !refusals.empty() && refusals.front();
      if (!refusals.empty()) refusals.erase(refusals.begin());
      if (refuse && !refused_once) {
        refused_once = true;
        refused.set_value();
      }
      if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    };
  }
};

struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard held(mutex);
    events.push_back(std::move(event));
  }
};

TEST(HostWorkers, RunsEveryMessageOnItsOwnThread) {
  Journal journal;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    Workers workers;
    // Both wait for the release: they can only finish if they run at the same time as this thread.
    for (const char* name : {"a", "b"}) {
      workers.run([&, name] {
        released.wait();
        journal.add(name);
      });
    }
    release.set_value();
    workers.join_all();
  }
  std::sort(journal.events.begin(), journal.events.end());
  EXPECT_EQ(journal.events, (std::vector<std::string>{"a", "b"}));
}

TEST(HostWorkers, WaitsForARunningWorkerWhenNoThreadCanBeStarted) {
  Starter starter;
  starter.refusals = {false, true, false};  // the second message's first start fails
  Journal journal;
  std::promise<void> release;
  std::future<void> released = release.get_future();
  Workers workers(starter.get());
  workers.run([&] {
    released.wait();
    journal.add("slow done");
  });
  // run() of the second message must block until the first worker ends, then start it.
  std::thread loop([&] { workers.run([&] { journal.add("second ran"); }); });
  starter.refused.get_future().wait();  // the slow worker is still running: run() has to wait for it
  release.set_value();
  loop.join();
  workers.join_all();
  EXPECT_EQ(journal.events, (std::vector<std::string>{"slow done", "second ran"}));
  // The slow worker, once done, parks and takes the second message: no third thread is started.
  EXPECT_EQ(starter.attempts, 2);
}

TEST(HostWorkers, RunsTheMessageInPlaceWhenNothingElseRuns) {
  Starter starter;
  starter.refusals = {true, true, true};
  Workers workers(starter.get());
  std::thread::id ran_on;
  workers.run([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(starter.attempts, 1);
}

TEST(HostWorkers, AFailingWorkerDoesNotStopTheOthers) {
  Journal journal;
  Workers workers;
  workers.run([] { throw std::runtime_error("boom"); });
  workers.run([&] { journal.add("ok"); });
  workers.join_all();
  EXPECT_EQ(journal.events, (std::vector<std::string>{"ok"}));
}

}  // namespace
}  // namespace tarnu::host
