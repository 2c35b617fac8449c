#include "cli/client.h"

#include <cstdio>

namespace tarnu::cli {

int run_client(std::span<const std::string>) {
  std::fputs("the command-line client is not available yet\n", stderr);
  return 1;
}

}  // namespace tarnu::cli
