#pragma once
// Where the built programs and the source tree are. The paths live in one generated file of the
// build folder, not on every test's command line, so that a clone in another folder compiles the
// tests to the same objects and the compiler cache serves them.

namespace tarnu::testing {
extern const char* const HOST_EXE;    // the tarnu-native-host program under test
extern const char* const SIM_EXE;     // tarnu-app-sim
extern const char* const SOURCE_DIR;  // the top of the source tree
}  // namespace tarnu::testing

#define TARNU_HOST_EXE (::tarnu::testing::HOST_EXE)
#define TARNU_SIM_EXE (::tarnu::testing::SIM_EXE)
#define TARNU_SOURCE_DIR (::tarnu::testing::SOURCE_DIR)
