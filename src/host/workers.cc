#include "host/workers.h"

#include <fmt/format.h>

#include "log/log.h"

namespace tarnu::host {

void Workers::run(Work work) {
  while (true) {
    auto started = pool_.try_run(work);
    if (started) return;
    if (pool_.running() == 0) {
      // Nothing to wait for: handle this message on the reading thread rather than drop it.
      log::log("ERROR", fmt::format("cannot start a worker thread ({}); handling the message inline",
                                    started.error()));
      try {
        work();
      } catch (...) {
        // As on a worker: the message ends without a reply, the host carries on.
      }
      return;
    }
    log::log("ERROR", fmt::format("cannot start a worker thread ({}); waiting for a running one to end",
                                  started.error()));
    pool_.wait_for_parked();
  }
}

}  // namespace tarnu::host
