// tarnu-app-sim: a stand-in for the Tarnu app, for tests and demonstrations only.
#include <cstdio>

int main() {
  std::fputs("tarnu-app-sim is not available yet\n", stderr);
  return 1;
}
