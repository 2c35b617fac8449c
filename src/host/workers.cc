#include "host/workers.h"

#include <fmt/format.h>

#include "log/log.h"

namespace tarnu::host {

bool Workers::start(Work& work, std::size_t own_tasks) {
  while (true) {
    auto started = pool_.try_run(work);
    if (started) return true;
    if (pool_.running() <= own_tasks) {
      // Nothing to wait for: the message is handled on the reading thread rather than dropped.
      log::log("ERROR", fmt::format("cannot start a worker thread ({}); handling the message inline",
                                    started.error()));
      return false;
    }
    log::log("ERROR", fmt::format("cannot start a worker thread ({}); waiting for a running one to end",
                                  started.error()));
    pool_.wait_for_parked();
  }
}

void Workers::run(Work work) {
  if (start(work)) return;
  try {
    work();
  } catch (...) {
    // As on a worker: the message ends without a reply, the host carries on.
  }
}

}  // namespace tarnu::host
