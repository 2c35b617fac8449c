#!/usr/bin/env bash
# Whole-process time of `tarnu-native-host list` against tarnu-app-sim, beside curl sending the same
# POST with the same headers, in the same run. Usage: bench/cli_bench.sh [build dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-200}
host=$(realpath "$build/tarnu-native-host")
sim=$(realpath "$build/tarnu-app-sim")

data=$(mktemp -d)
sim_pid=
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$data"
}
trap cleanup EXIT
export TARNU_DATA_DIR=$data TARNU_APP_PATH=$sim

"$sim" >/dev/null 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [[ -s $data/ipc.json ]] && break; sleep 0.05; done
[[ -s $data/ipc.json ]] || { echo "the simulator did not start" >&2; exit 1; }
port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$data/ipc.json")
token=$(sed -n 's/.*"token": *"\([^"]*\)".*/\1/p' "$data/ipc.json")

# A list worth listing.
for i in 1 2 3 4 5; do "$host" add "https://example.com/file$i.bin?size=1048576" --later >/dev/null; done

client() { "$host" list >/dev/null; }
with_curl() {
  curl -sS -o /dev/null -X POST -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    --data-binary '{"type":"list"}' "http://127.0.0.1:$port/v1/control"
}
# Both must succeed before they are timed.
client && with_curl

# Interleaved, so that both see the same noise of a shared machine. Per-run times in microseconds.
declare -a t_client t_curl
for ((i = 0; i < runs; i++)); do
  a=$(date +%s%N); client; b=$(date +%s%N); with_curl; c=$(date +%s%N)
  t_client+=($(((b - a) / 1000)))
  t_curl+=($(((c - b) / 1000)))
done

stats() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1; s+=$1} END {printf "median %.2f ms  mean %.2f ms  min %.2f ms", v[int((NR+1)/2)]/1000, s/NR/1000, v[1]/1000}'; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "runs: $runs each (challenged health check: $(grep -q '"challenge": *true' "$data/ipc.json" && echo yes || echo no))"
echo "tarnu-native-host list: $(stats "${t_client[@]}")"
echo "curl POST /v1/control:  $(stats "${t_curl[@]}")"
awk -v a="$(median "${t_client[@]}")" -v b="$(median "${t_curl[@]}")" \
  'BEGIN {printf "ratio of medians: %.2fx curl (goal: at most 0.5x)\n", a / b}'
