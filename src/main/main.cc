#include <span>

#include "main/dispatch.h"

int main(int argc, char** argv) {
  return tarnu::entry::run(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
}
