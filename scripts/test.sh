#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test: the unit and process
# tests, the real peers (a browser, the official MCP clients), then the unit tests under AddressSanitizer
# and UndefinedBehaviorSanitizer and the host and MCP process tests under ThreadSanitizer.
# Exits non-zero on any failure. TARNU_SKIP_SANITIZERS=1 skips the two sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
TARNU_WITH_BROWSER=1 TARNU_WITH_FIREFOX=1 TARNU_WITH_NODE=1 bash scripts/setup.sh

jobs=$(nproc)
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTARNU_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

echo "== build"
build build
echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs"
# Every case of the two GoogleTest programs and every peer script passed when ctest did.
cases() { "$1" --gtest_list_tests | grep -c '^  '; }
passed=$(($(cases build/tarnu_tests) + $(cases build/tarnu_e2e_tests) + $(ls tests/peers/*_test.sh tests/install/*_test.sh | wc -l)))

# The number of tests a GoogleTest run passed, from its closing line.
gtest_passed() { sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$1" | tail -n 1; }

# The Debian package and the install rules: a release build of the program alone, packaged,
# unpacked into a scratch root and checked; then `cmake --install` of the test build.
echo "== Debian package and install"
bash tests/install/package_check.sh build-package build
passed=$((passed + 1))

if [[ "${TARNU_SKIP_SANITIZERS:-0}" != 1 ]]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  build build-asan -DCMAKE_BUILD_TYPE=Debug "-DTARNU_SANITIZE=address;undefined"
  build-asan/tarnu_tests --gtest_brief=1 | tee build-asan/unit.log
  passed=$((passed + $(gtest_passed build-asan/unit.log)))
  echo "== ThreadSanitizer (host and MCP process tests)"
  build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNU_SANITIZE=thread
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    build-tsan/tarnu_e2e_tests --gtest_brief=1 --gtest_filter='Host*:Mcp*' | tee build-tsan/e2e.log
  passed=$((passed + $(gtest_passed build-tsan/e2e.log)))
fi
echo "== all tests passed"
echo "tests: $passed passed, 0 failed"
