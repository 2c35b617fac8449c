// tarnu-app-sim: a stand-in for the Tarnu app, for tests and demonstrations only.
#include <signal.h>
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "json/reader.h"
#include "json/writer.h"
#include "options.h"
#include "server.h"
#include "util/data_dir.h"
#include "util/fd.h"
#include "util/system.h"

namespace {

using namespace tarnu;
namespace fs = std::filesystem;

enum class Ending { Signal, ExitAfter };

// Why and when the simulator ends: set once by the signal thread or the --exit-after counter.
class Stop {
 public:
  void request(Ending e) {
    std::lock_guard lock(mutex_);
    if (!ending_) ending_ = e;
    changed_.notify_all();
  }
  Ending wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ending_.has_value(); });
    return *ending_;
  }
  // True when an ending was asked for within `d`.
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, d, [&] { return ending_.has_value(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Ending> ending_;
};

std::optional<std::string> random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = util::retry_on_eintr([&] { return getrandom(bytes + got, sizeof bytes - got, 0); });
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Writes ipc.json whole or not at all: a reader never sees half a file.
bool write_ipc(const fs::path& dir, const json::Value& info) {
  fs::path tmp = dir / ("ipc.json.tmp-" + std::to_string(getpid()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json::write(info);
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, dir / "ipc.json", ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

// Removes ipc.json unless another app (or simulator) has written its own meanwhile.
void remove_ipc_if_ours(const fs::path& dir, const std::string& token) {
  std::ifstream in(dir / "ipc.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto info = json::read(text.str());
  if (info && info->is_object() && info->value("token", "") == token) {
    std::error_code ec;
    fs::remove(dir / "ipc.json", ec);
  }
}

int fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "tarnu-app-sim: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  if (auto extra = util::env("TARNU_SIM_ARGS")) args = sim::split_words(*extra);
  args.insert(args.end(), argv + 1, argv + argc);
  auto options = sim::parse_options(args);
  if (!options) return fail(options.error() + " (try --help)", 2);
  if (options->help) {
    std::fputs(sim::HELP_TEXT, stdout);
    return 0;
  }
  if (sodium_init() < 0) return fail("libsodium did not start");

  auto dir = util::data_dir();
  if (!dir) return fail("no data directory: set TARNU_DATA_DIR or HOME");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail("cannot create " + dir->string() + ": " + ec.message());
  auto token = random_token();
  if (!token) return fail("no random source for the token");

  // Every thread started from here on inherits the blocked signals; only the signal thread takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Stop stop;
  sim::SimServer server(*options, *token, *dir / "downloads", [&] { stop.request(Ending::ExitAfter); });
  int port = server.bind();
  if (port == 0) return fail("cannot listen on 127.0.0.1");

  std::thread signal_thread([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    stop.request(Ending::Signal);
  });
  signal_thread.detach();
  std::atomic<bool> served{false};
  std::thread server_thread([&] {
    if (!server.run()) std::fputs("tarnu-app-sim: the server stopped listening\n", stderr);
    served = true;
    stop.request(Ending::Signal);
  });
  // Announce only a server that serves: a client that reads ipc.json is answered at once.
  while (!server.running() && !served) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  bool written = false, failed = false;
  if (options->ipc_delay_ms == 0 || !stop.wait_for(std::chrono::milliseconds(options->ipc_delay_ms))) {
    json::Value info{{"port", port},
                     {"token", *token},
                     {"pid", static_cast<std::uint64_t>(getpid())},
                     {"version", "sim"},
                     {"challenge", !options->no_challenge}};
    written = write_ipc(*dir, info);
    if (written) {
      std::fprintf(stderr, "tarnu-app-sim: listening on 127.0.0.1:%d; ipc.json in %s\n", port, dir->c_str());
    } else {
      std::fprintf(stderr, "tarnu-app-sim: cannot write ipc.json in %s\n", dir->c_str());
      failed = true;
      stop.request(Ending::Signal);
    }
  }

  Ending ending = stop.wait();
  // A simulator told to vanish leaves its ipc.json behind, as a crashed app would.
  if (ending == Ending::Signal && written) remove_ipc_if_ours(*dir, *token);
  // A stop asked before the server thread got to serving would be lost (and a second one while it
  // winds down trips httplib): ask once it serves, then wait for the thread.
  for (bool asked = false; !served; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    if (!asked && server.running()) {
      server.stop();
      asked = true;
    }
  }
  server_thread.join();
  // Connection threads may still sit on idle keep-alive connections and the signal thread in
  // sigwait: end the process here, before anything they use is destroyed. Nothing is buffered
  // (the record file is closed after each line, standard error is unbuffered).
  std::_Exit(failed ? 1 : 0);
}
