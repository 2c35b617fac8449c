#pragma once
// The simulator's HTTP side: health with its proof, the message echo, the control operations, the
// fault switches and the request record.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "downloads.h"
#include "options.h"

namespace httplib {
class Server;
}

namespace tarnu::sim {

// The label that both sides put before the challenge text when computing the health proof.
inline constexpr std::string_view PROOF_LABEL = "tarnu-ipc-health-v1:";

// Lower-case hex HMAC-SHA256 keyed with `token` over PROOF_LABEL followed by `challenge`.
std::string health_proof(std::string_view token, std::string_view challenge);

class SimServer {
 public:
  // `on_exit_after` runs (on a server thread) once the --exit-after'th answer has been written.
  SimServer(Options options, std::string token, std::filesystem::path downloads_folder,
            std::function<void()> on_exit_after);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Binds 127.0.0.1 on a free port and returns it, or 0 on failure.
  int bind();
  // Serves until stop(); returns false when listening failed.
  bool run();
  // Asks run() to end; safe from any thread. A call made before run() has started is lost, so
  // callers repeat it until run() has returned.
  void stop();
  // Whether run() is serving.
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnu::sim
