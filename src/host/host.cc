#include "host/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "control/app_client.h"
#include "host/caller.h"
#include "host/output.h"
#include "host/request.h"
#include "host/watcher.h"
#include "host/workers.h"
#include "log/log.h"
#include "util/version.h"
#include "protocol/frame.h"
#include "protocol/reply.h"
#include "util/system.h"

namespace tarnu::host {
namespace {

// The reading of standard input moves between threads. The thread that has just read a message passes
// the reading on to a parked worker (or a new thread) and handles that message itself, at once: the
// message never waits for a hand-off, the next one never waits behind it, and only one thread reads at
// a time. The thread that meets the end of the input records the exit status for run_host.
class Relay {
 public:
  Relay(int input, control::AppClient& client, SharedOutput& output)
      : input_(input), client_(client), output_(output) {}

  // Reads until the input ends and every message has been answered. Returns the exit status: 1 after
  // an oversized frame (answered with "too_large"), otherwise 0.
  int run() {
    read_on(0);
    {
      std::unique_lock held(mutex_);
      ended_.wait(held, [this] { return status_.has_value(); });
    }
    // Drain: every message already read still gets its reply.
    workers_.join_all();
    return *status_;
  }

 private:
  // Reads frames on this thread until one holds a message or the input ends. `own_tasks` is 1 on a
  // worker (this very task), 0 on the main thread.
  void read_on(std::size_t own_tasks) {
    int status = 0;
    try {
      while (true) {
        auto frame = protocol::read_frame(input_);
        if (frame && *frame) {
          std::string message = std::move(**frame);
          Work reading = [this] { read_on(1); };
          const bool passed_on = workers_.start(reading, own_tasks);
          serve(message);
          if (passed_on) return;
          continue;  // no other thread to be had: this one reads on
        }
        if (frame) break;  // the browser closed the pipe between frames
        if (auto ended = end_of_reading(frame.error())) {
          status = *ended;
          break;
        }
      }
    } catch (...) {
      // Reading cannot go on (memory ran out even for the hand-off): end as at the end of input.
    }
    std::lock_guard held(mutex_);
    status_ = status;
    ended_.notify_all();
  }

  // What a failed read means: the exit status when reading ends, nothing when it goes on.
  std::optional<int> end_of_reading(const protocol::FrameError& error) {
    switch (error.kind) {
      case protocol::FrameError::Io:
        log::log("ERROR", fmt::format("stdin read error: {}", util::errno_text(error.error)));
        return 0;
      case protocol::FrameError::Truncated:
        log::log("ERROR", "stdin closed in the middle of a frame");
        return 0;
      case protocol::FrameError::NoMemory:
        // The body was read past and dropped: the next frame can still be served.
        log::log("ERROR", fmt::format("no memory for an incoming frame of {} bytes", error.length));
        send_reply(output_, protocol::error_reply(nullptr, "out_of_memory",
                                                  fmt::format("message of {} bytes does not fit in memory",
                                                              error.length)));
        return std::nullopt;
      case protocol::FrameError::TooLarge:
        // The body is left unread, so the input is no longer at a frame boundary: stop reading.
        log::log("ERROR", fmt::format("incoming frame of {} bytes exceeds 64 MiB", error.length));
        send_reply(output_,
                   protocol::error_reply(nullptr, "too_large",
                                         fmt::format("message of {} bytes exceeds 64 MiB", error.length)));
        return 1;
    }
    return 0;
  }

  void serve(const std::string& message) {
    try {
      send_reply(output_, handle_request(client_, message));
    } catch (const std::bad_alloc&) {
      // Serialising the reply ran out of memory: a short error still fits.
      try {
        send_reply(output_, out_of_memory_reply(message));
      } catch (...) {
      }
    } catch (...) {
      // A worker that fails ends without a reply; the host carries on.
    }
  }

  const int input_;
  control::AppClient& client_;
  SharedOutput& output_;
  Workers workers_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<int> status_;
};

}  // namespace

int run_host(std::optional<std::string> caller) {
  log::log("INFO", fmt::format("host {} started (caller: {})", VERSION, caller ? *caller : "-"));
  if (!is_allowed_caller(caller, extra_extension_ids())) {
    log::log("INFO", fmt::format("caller {} is not Tarnu's extension; exiting", *caller));
    return 1;
  }

  const std::filesystem::path executable = util::self_executable_or_name();
  control::AppClient client;
  // Shared with the detached watcher, which may outlive this function's frame.
  auto output = std::make_shared<SharedOutput>(STDOUT_FILENO);
  if (auto stamp = read_stamp(executable)) start_update_watch(executable, *stamp, output);

  // A 64 KiB pipe turns a large message into a thousand wake-ups: ask for 1 MiB pipes (the usual
  // system maximum for unprivileged processes). Not pipes, or refused: nothing changes.
  ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
  ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);

  const int status = Relay(STDIN_FILENO, client, *output).run();
  if (log::debug_enabled()) log::log("DEBUG", fmt::format("host exiting with {}", status));
  return status;
}

}  // namespace tarnu::host
