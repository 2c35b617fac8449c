// call_app round trips against a fast local app, beside a raw socket exchange of the same bytes
// with the same server (the floor). Counters: connections the client opened.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/app_client.h"

namespace {

using namespace tarnu::control;

constexpr std::string_view REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

bool read_request(int fd, std::string& buf) {
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      auto cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) length = std::stoul(buf.substr(cl + 16));
      if (buf.size() >= end + 4 + length) {
        buf.erase(0, end + 4 + length);
        return true;
      }
    }
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// The app stand-in: one thread per connection, every request answered at once.
class FastServer {
 public:
  FastServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 128);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([c] {
          std::string buf;
          while (read_request(c, buf)) {
            if (::send(c, REPLY.data(), REPLY.size(), MSG_NOSIGNAL) < 0) break;
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
};

struct Setup {
  FastServer server;
  std::filesystem::path dir;
  std::unique_ptr<AppClient> client;
  Setup() {
    char templ[] = "/tmp/tarnu-bench-XXXXXX";
    dir = ::mkdtemp(templ);
    ::setenv("TARNU_DATA_DIR", dir.c_str(), 1);
    std::ofstream(dir / "ipc.json") << R"({"port":)" << server.port() << R"(,"token":"bench-token"})";
    client = std::make_unique<AppClient>(AppClientPaths{dir / "ipc.json", dir / "no-app"});
  }
  ~Setup() { std::filesystem::remove_all(dir); }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The same request bytes call_app sends, over one raw connection per thread.
void BM_RawRoundTrip(benchmark::State& state) {
  const std::string body = R"({"type":"stats"})";
  const std::string request =
      "POST /v1/control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(setup().server.port()) +
      "\r\nAuthorization: Bearer bench-token\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(setup().server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  char buf[256];
  for (auto _ : state) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::size_t got = 0;
    while (got < REPLY.size()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime();
BENCHMARK(BM_RawRoundTrip)->Threads(8)->UseRealTime();

void BM_CallApp(benchmark::State& state) {
  AppClient& client = *setup().client;
  const std::size_t before = client.connections_opened();
  for (auto _ : state) {
    auto r = call_app(client, "control", R"({"type":"stats"})", std::chrono::seconds(20), Launch::Forbidden);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  if (state.thread_index() == 0) {
    state.counters["connections"] = static_cast<double>(client.connections_opened() - before);
  }
}
BENCHMARK(BM_CallApp)->UseRealTime();
BENCHMARK(BM_CallApp)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
