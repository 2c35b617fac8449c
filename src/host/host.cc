#include "host/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <new>

#include <fmt/format.h>

#include "control/app_client.h"
#include "host/caller.h"
#include "host/output.h"
#include "host/request.h"
#include "host/watcher.h"
#include "host/workers.h"
#include "log/log.h"
#include "protocol/frame.h"
#include "protocol/reply.h"
#include "util/system.h"
#include "util/version.h"

namespace tarnu::host {
namespace {

// Reads frames from `input` until it ends, handing every message to its own worker. Returns the
// exit status: 1 after an oversized frame (answered with "too_large"), otherwise 0.
int read_messages(int input, control::AppClient& client, SharedOutput& output, Workers& workers) {
  while (true) {
    auto frame = protocol::read_frame(input);
    if (frame && *frame) {
      workers.run([&client, &output, message = std::move(**frame)] {
        try {
          send_reply(output, handle_request(client, message));
        } catch (const std::bad_alloc&) {
          // Serialising the reply ran out of memory: a short error still fits.
          send_reply(output, out_of_memory_reply(message));
        }
      });
      continue;
    }
    if (frame) return 0;  // the browser closed the pipe between frames
    const protocol::FrameError& error = frame.error();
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
        send_reply(output, protocol::error_reply(
                               nullptr, "out_of_memory",
                               fmt::format("message of {} bytes does not fit in memory", error.length)));
        continue;
      case protocol::FrameError::TooLarge:
        // The body is left unread, so the input is no longer at a frame boundary: stop reading.
        log::log("ERROR", fmt::format("incoming frame of {} bytes exceeds 64 MiB", error.length));
        send_reply(output,
                   protocol::error_reply(nullptr, "too_large",
                                         fmt::format("message of {} bytes exceeds 64 MiB", error.length)));
        return 1;
    }
  }
}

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

  Workers workers;
  const int status = read_messages(STDIN_FILENO, client, *output, workers);
  // Drain: every message already read still gets its reply.
  workers.join_all();
  if (log::debug_enabled()) log::log("DEBUG", fmt::format("host exiting with {}", status));
  return status;
}

}  // namespace tarnu::host
