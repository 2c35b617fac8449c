#include "mcp/server.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "control/app_client.h"
#include "json/reader.h"
#include "mcp/messages.h"
#include "mcp/output.h"
#include "util/text.h"

namespace tarnu::mcp {
namespace {

using json::Value;
using Clock = std::chrono::steady_clock;

// How long the server still waits for running tool calls once its input has ended, and how often it
// looks. A wait_for_download may run for half an hour; the agent that closed our input is not waiting.
constexpr std::chrono::seconds DRAIN_LIMIT{5};
constexpr std::chrono::milliseconds DRAIN_POLL{20};

// Lines of a byte stream: each ends at "\n" (the "\n", and a "\r" right before it, are not part of
// the line); the last one needs no "\n".
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, or nothing once the input has ended or cannot be read any more.
  std::optional<std::string> next() {
    for (;;) {
      auto newline =
          static_cast<const char*>(std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_));
      if (newline) {
        std::size_t end = static_cast<std::size_t>(newline - buffer_.data());
        std::size_t stop = end > start_ && buffer_[end - 1] == '\r' ? end - 1 : end;
        std::string line = buffer_.substr(start_, stop - start_);
        start_ = scanned_ = end + 1;
        return line;
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (start_ == buffer_.size()) return std::nullopt;
        std::string last = buffer_.substr(start_);
        start_ = scanned_ = buffer_.size();
        return last;
      }
      fill();
    }
  }

 private:
  void fill() {
    // Lines already handed out leave the buffer before it grows.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      // End of input, or a read error: which one makes no difference to the agent.
      ended_ = true;
      return;
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in buffer_
  std::size_t scanned_ = 0;  // buffer_ holds no "\n" between start_ and here
  bool ended_ = false;
};

struct Shared {
  control::AppClient client;
  McpOutput output{STDOUT_FILENO};
};

// Answers one line's value (a message or a batch) and writes the reply, if any, as one line.
void answer(Shared& shared, const Value& value) {
  try {
    if (value.is_array()) {
      Value replies = Value::array();
      for (const auto& element : value)
        if (auto reply = handle_mcp_message(shared.client, element)) replies.push_back(std::move(*reply));
      if (!replies.empty()) shared.output.write(replies);
      return;
    }
    if (auto reply = handle_mcp_message(shared.client, value)) shared.output.write(*reply);
  } catch (const std::exception& e) {
    // Nothing below is meant to throw; if it does (memory ran out), the agent still gets an answer.
    if (auto refusal = refuse_mcp_message(value, INTERNAL_ERROR, fmt::format("internal error: {}", e.what())))
      shared.output.write(*refusal);
  }
}

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

bool finished(const Worker& worker) {
  return worker.done->load(std::memory_order_acquire);
}

// Waits for the workers in the order they were started, until DRAIN_LIMIT after `end`. True when all
// of them finished.
bool drain(std::list<Worker>& workers, Clock::time_point end) {
  for (auto& worker : workers) {
    while (!finished(worker)) {
      if (Clock::now() - end >= DRAIN_LIMIT) return false;
      std::this_thread::sleep_for(DRAIN_POLL);
    }
  }
  return true;
}

}  // namespace

int run_mcp_server() {
  auto shared = std::make_shared<Shared>();
  std::list<Worker> workers;
  LineReader input(STDIN_FILENO);

  while (auto line = input.next()) {
    if (!util::is_valid_utf8(*line)) break;  // an agent never sends that: treat it as the end
    if (util::trim_unicode(*line).empty()) continue;
    auto value = json::read(*line);
    if (!value) {
      shared->output.write(mcp_error(nullptr, PARSE_ERROR, fmt::format("not JSON: {}", value.error())));
      continue;
    }

    workers.remove_if([](Worker& worker) {
      if (!finished(worker)) return false;
      worker.thread.join();  // it has returned or is about to: no real wait
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto message = std::make_shared<const Value>(std::move(*value));
    workers.push_back(Worker{std::thread(), done});
    try {
      workers.back().thread = std::thread([shared, done, message] {
        answer(*shared, *message);
        done->store(true, std::memory_order_release);
      });
    } catch (const std::exception& e) {
      // No thread could be started (the system ran out of them): the requests get an error at once
      // rather than no answer at all; the agent may send them again.
      workers.pop_back();
      if (auto refusal = refuse_mcp_message(*message, INTERNAL_ERROR,
                                            fmt::format("server busy, try again: {}", e.what())))
        shared->output.write(*refusal);
    }
  }

  if (!drain(workers, Clock::now())) {
    // A tool call is still running (a long wait_for_download): it is abandoned, and its reply never
    // written. Ending here, rather than returning, keeps it from touching objects that the normal end
    // of the process would destroy under it.
    shared->output.end_process(0);
  }
  for (auto& worker : workers) worker.thread.join();
  return 0;
}

}  // namespace tarnu::mcp
