// The start-up floor for the host: the least a native-messaging host can do. Reads one frame from
// standard input and writes one small frame back. bench/host_bench.sh builds it with the same link
// options as tarnu-native-host.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

bool read_all(int fd, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, out, size);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  std::uint32_t length;
  if (!read_all(0, reinterpret_cast<char*>(&length), 4)) return 1;
  std::string body(length, '\0');
  if (!read_all(0, body.data(), length)) return 1;
  const std::string reply = R"({"host":{"version":"1.3.2"},"id":1,"ok":true})";
  std::string frame(4, '\0');
  auto reply_length = static_cast<std::uint32_t>(reply.size());
  std::memcpy(frame.data(), &reply_length, 4);
  frame += reply;
  return ::write(1, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()) ? 0 : 1;
}
