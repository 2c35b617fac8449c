#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test: the unit and process
# tests, the real peers (a browser, the official MCP clients), the Debian package (checked, then built
# twice to compare), then the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer (clang,
# in the fuzz targets' tree) and the host and MCP process tests under ThreadSanitizer, and last the
# fuzz targets (fuzz/): their seed corpora replayed, then each fuzzed for a short time.
# Each stage's time is printed at the end (also when a stage fails), so a CI log shows where the time
# goes. Exits non-zero on any failure. TARNU_SKIP_SANITIZERS=1 skips the two sanitizer builds,
# TARNU_SKIP_FUZZ=1 the fuzz stage, TARNU_SKIP_PEERS=1 the real peers, TARNU_SKIP_PACKAGE=1 the
# Debian package and its reproducibility check.
#
#   scripts/test.sh           the whole run (what CI runs)
#   scripts/test.sh --quick   the inner loop: build (build/), then the unit and process tests
#                             (ctest -L 'unit|e2e'); a minute or two on a warm tree
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *)
    echo "usage: scripts/test.sh [--quick]" >&2
    exit 2
    ;;
esac

if ((quick)); then
  bash scripts/setup.sh
  cmake -S . -B build -G Ninja -DTARNU_WERROR=ON >/dev/null
  cmake --build build -j"$(nproc)"
  ctest --test-dir build --output-on-failure -j"$(nproc)" -L 'unit|e2e'
  echo "== quick tests passed (the whole run: scripts/test.sh)"
  exit 0
fi

# Each stage's wall time, printed when the run ends, however it ends.
stage_names=()
stage_times=()
stage_name=
stage_started=$SECONDS
stage_end() {
  if [[ -n $stage_name ]]; then
    stage_names+=("$stage_name")
    stage_times+=($((SECONDS - stage_started)))
  fi
  stage_name=
}
stage() {
  stage_end
  stage_name=$1
  stage_started=$SECONDS
  echo "== $1"
}
print_stage_times() {
  stage_end
  local i
  echo "== stage times (load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
  for i in "${!stage_names[@]}"; do
    printf '%6d s  %s\n' "${stage_times[$i]}" "${stage_names[$i]}"
  done
  printf '%6d s  total\n' "$SECONDS"
}
trap print_stage_times EXIT

stage "setup"
TARNU_WITH_BROWSER=1 TARNU_WITH_FIREFOX=1 TARNU_WITH_NODE=1 TARNU_WITH_FUZZ=1 bash scripts/setup.sh

jobs=$(nproc)
# ccache keys on paths relative to the clone, so that the package's builds in scratch folders
# (reproducible_check.sh) reuse what the package check compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# The precompiled headers are cached only with these; ccache still hashes every header they hold.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
# Configures a build folder (warnings are errors unless the arguments say otherwise), then builds
# the targets named after "--" (all of them without).
build() {
  local dir=$1 targets=()
  shift
  local options=()
  while (($#)) && [[ $1 != -- ]]; do
    options+=("$1")
    shift
  done
  (($#)) && shift && targets=("$@")
  cmake -S . -B "$dir" -G Ninja -DTARNU_WERROR=ON "${options[@]}" >/dev/null
  if ((${#targets[@]})); then
    cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
  else
    cmake --build "$dir" -j"$jobs"
  fi
}

# The same folder and options as the demo (scripts/demo.sh), so that the demo's build is reused.
stage "build"
build build
stage "tests (ctest)"
labels='unit|e2e|install'
[[ "${TARNU_SKIP_PEERS:-0}" == 1 ]] || labels+='|peer'
ctest --test-dir build --output-on-failure -j"$jobs" -L "$labels"
# Every case of the two GoogleTest programs and every script test passed when ctest did.
cases() { "$1" --gtest_list_tests | grep -c '^  '; }
scripts=(tests/rules/*_test.sh tests/install/*_test.sh)
[[ "${TARNU_SKIP_PEERS:-0}" == 1 ]] || scripts+=(tests/peers/*_test.sh)
passed=$(($(cases build/tarnu_tests) + $(cases build/tarnu_e2e_tests) + ${#scripts[@]}))

# The relay's cost beside its floor, for the log: the host against the same relay code handling each
# message inline, alternated in one run (a few seconds). Timing never fails the run.
stage "relay benchmark (figures only)"
cmake -S . -B build -DTARNU_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$jobs" --target host_bench
build/host_bench --benchmark_filter='BM_Relay(HostBesideInline|InProcess)' --benchmark_min_time=0.2 ||
  echo "relay benchmark: ended with status $? (not a test)"

# The number of tests a GoogleTest run passed, from its closing line.
gtest_passed() { sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$1" | tail -n 1; }

# The Debian package and the install rules: a release build of the program alone, packaged,
# unpacked into a scratch root and checked; then `cmake --install` of the test build.
if [[ "${TARNU_SKIP_PACKAGE:-0}" != 1 ]]; then
  stage "Debian package and install"
  bash tests/install/package_check.sh build-package build
  passed=$((passed + 1))
  stage "reproducible package"
  bash tests/install/reproducible_check.sh build-reproducible
  passed=$((passed + 1))
fi

# One clang tree (build-fuzz) serves the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer and the fuzz targets: the library is compiled once, instrumented for
# both. Only the targets a stage runs are built in its tree.
# The two sanitizer trees are built for speed: unity builds (eight files a compilation, so the
# headers' templates are instrumented once, not once a file), -O1, and line tables alone for the
# reports' file:line. On two cores they build in about 2 minutes and 1 from nothing, where file by
# file at -O2 -g took 4.5 and 5. Every file is still compiled on its own, with warnings as errors,
# in build/ above; a warning only these trees give stops nothing here.
sanitizer_tree=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON -DTARNU_WERROR=OFF)
fuzz_tree() {
  CC=clang-19 CXX=clang++-19 build build-fuzz "${sanitizer_tree[@]}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O1 -gline-tables-only -DNDEBUG' -DTARNU_FUZZ=ON \
    -DTARNU_BUILD_TESTS=ON -- "$@"
}
if [[ "${TARNU_SKIP_SANITIZERS:-0}" != 1 ]]; then
  stage "AddressSanitizer + UndefinedBehaviorSanitizer (unit tests)"
  fuzz_tree tarnu_tests
  build-fuzz/tarnu_tests --gtest_brief=1 | tee build-fuzz/unit.log
  passed=$((passed + $(gtest_passed build-fuzz/unit.log)))
  stage "ThreadSanitizer (host and MCP process tests)"
  build build-tsan "${sanitizer_tree[@]}" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O1 -g1 -DNDEBUG' \
    -DTARNU_SANITIZE=thread -- tarnu_e2e_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    build-tsan/tarnu_e2e_tests --gtest_brief=1 --gtest_filter='Host*:Mcp*' | tee build-tsan/e2e.log
  passed=$((passed + $(gtest_passed build-tsan/e2e.log)))
fi

# ---- Fuzzing ----
# Builds the libFuzzer targets in build-fuzz (the clang tree above), replays every seed (the inputs
# of past faults among them, and the JSON parsing suite when it is there), then fuzzes each target
# for TARNU_FUZZ_SECONDS (30) seconds, growing its corpus in build-fuzz/corpus/; as many targets at
# once as there are cores. A crash, a hang, a sanitizer report or a violated property fails the run;
# the input is kept in build-fuzz/findings/.
if [[ "${TARNU_SKIP_FUZZ:-0}" != 1 ]]; then
  stage "fuzzing: build"
  fuzz_tree tarnu_fuzz
  stage "fuzzing: replay and fuzz"
  # The JSON parsing suite, when it lies beside the clone (or TARNU_JSON_TEST_SUITE names it).
  json_suite=${TARNU_JSON_TEST_SUITE:-$PWD/../shared/json-test-suite/test_parsing}
  [[ -d $json_suite ]] || echo "fuzz json: no JSON test suite at $json_suite; its seeds are skipped"
  # Stack traces with file and line when a symbolizer is installed.
  symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
  [[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer
  mkdir -p build-fuzz/findings
  rm -f build-fuzz/result-*
  # One target: its result goes to build-fuzz/result-TARGET ("passed" or what failed), its messages
  # to standard output.
  fuzz_one() {
    local target=$1
    local program=build-fuzz/fuzz/fuzz_$target result=build-fuzz/result-$target
    local seeds=()
    [[ -d fuzz/corpus/$target ]] && seeds+=("fuzz/corpus/$target")
    [[ $target == json && -d $json_suite ]] && seeds+=("$json_suite")
    local options=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="build-fuzz/findings/$target-")
    [[ -f fuzz/$target.dict ]] && options+=(-dict="fuzz/$target.dict")
    # Replay: every seed once; on a failure, each one alone, to name those that fail.
    if ! "$program" "${options[@]}" -runs=0 "${seeds[@]}" >"build-fuzz/replay-$target.log" 2>&1; then
      if ((${#seeds[@]})); then
        while IFS= read -r -d '' seed; do
          "$program" "${options[@]}" "$seed" >/dev/null 2>&1 || echo "fuzz $target: seed fails: $seed"
        done < <(find "${seeds[@]}" -type f -print0 | sort -z)
      fi
      echo "$target (replay; see build-fuzz/replay-$target.log)" >"$result"
      return
    fi
    mkdir -p "build-fuzz/corpus/$target"
    if "$program" "${options[@]}" -max_len=4096 -max_total_time="${TARNU_FUZZ_SECONDS:-30}" \
        "build-fuzz/corpus/$target" "${seeds[@]}" >"build-fuzz/fuzz-$target.log" 2>&1; then
      echo "fuzz $target: $(grep -E '^#[0-9]+[[:space:]]+DONE' "build-fuzz/fuzz-$target.log" | tail -n 1)"
      echo passed >"$result"
    else
      grep -E -A3 'PROPERTY VIOLATED|ERROR: (AddressSanitizer|libFuzzer)|runtime error' \
        "build-fuzz/fuzz-$target.log" | head -n 20 || true
      echo "$target (see build-fuzz/fuzz-$target.log and build-fuzz/findings/)" >"$result"
    fi
  }
  targets=()
  for source in fuzz/*_fuzz.cc; do targets+=("$(basename "$source" _fuzz.cc)"); done
  running=0
  for target in "${targets[@]}"; do
    if ((running >= jobs)); then
      wait -n || true
      running=$((running - 1))
    fi
    fuzz_one "$target" &
    running=$((running + 1))
  done
  wait || true
  fuzz_failed=()
  for target in "${targets[@]}"; do
    result=$(cat "build-fuzz/result-$target" 2>/dev/null || echo "$target (no result)")
    if [[ $result == passed ]]; then
      passed=$((passed + 1))
    else
      fuzz_failed+=("$result")
    fi
  done
  if ((${#fuzz_failed[@]})); then
    printf 'fuzzing found faults in: %s\n' "${fuzz_failed[@]}" >&2
    exit 1
  fi
fi
# ---- end of fuzzing ----
trap - EXIT
print_stage_times
echo "== all tests passed"
echo "tests: $passed passed, 0 failed"
