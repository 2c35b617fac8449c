#!/usr/bin/env bash
# Installs what is missing, builds, and shows the program at work.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

host=build/tarnu-native-host
show() {
  printf '\n$ %s\n' "$*"
  "$@" || true
}
show "$host" --version
show "$host" --help
