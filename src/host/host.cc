#include "host/host.h"

#include <cstdio>

namespace tarnu::host {

int run_host(std::optional<std::string>) {
  std::fputs("host mode is not available yet\n", stderr);
  return 1;
}

}  // namespace tarnu::host
