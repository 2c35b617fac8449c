#!/usr/bin/env bash
# The command-line client at work against tarnu-app-sim in a scratch data directory: the first
# command starts the simulated app itself. Usage: scripts/demo_client.sh [build dir]
set -euo pipefail
build=${1:-build}
host=$(realpath "$build/tarnu-native-host")
data=$(mktemp -d)
export TARNU_DATA_DIR=$data
export TARNU_APP_PATH=$(realpath "$build/tarnu-app-sim")

stop_app() {
  local pid
  pid=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$data/ipc.json" 2>/dev/null || true)
  if [[ -n $pid ]]; then
    printf '\n# stopping the simulated app (pid %s)\n' "$pid"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do [[ -e $data/ipc.json ]] || break; sleep 0.1; done
  fi
  rm -rf "$data"
}
trap stop_app EXIT

show() {
  printf '\n$ tarnu-native-host %s\n' "$*"
  "$host" "$@" || printf '(exit status %s)\n' "$?"
}

printf '$ tarnu-native-host add https://example.com/files/report.pdf?size=3145728 --wait\n'
added=$("$host" add 'https://example.com/files/report.pdf?size=3145728' --wait) || true
printf '%s\n' "$added"
id=$(printf '%s\n' "$added" | sed -n 's/^Added .*  id \(.*\)$/\1/p' | head -n 1)

show list
show get "$id"
show stats
show limit 2M
show queues
