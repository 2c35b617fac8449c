#!/usr/bin/env bash
# Host mode figures beside their floors. Usage: bench/host_bench.sh [build-dir]
# The build directory must be configured with -DTARNU_BUILD_BENCH=ON.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
cmake --build "$build" -j2 --target tarnu-native-host host_bench >/dev/null

work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The start-up floor, linked the way tarnu-native-host is.
c++ -std=c++23 -O3 -DNDEBUG -static-pie -Wl,--gc-sections -s "$source_dir/bench/frame_echo.cc" -o "$work/frame_echo"

TARNU_HOST_EXE="$build/tarnu-native-host" FRAME_ECHO="$work/frame_echo" "$build/host_bench" ${BENCH_ARGS:-}

peak() { sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$1"; }

# Peak memory of the host relaying one 64 MiB message to a fast app, and of read_frame alone.
"$build/host_bench" --serve "$work/data" >"$work/port" &
server=$!
for _ in $(seq 100); do [[ -s $work/data/ipc.json ]] && break; sleep 0.05; done
"$build/host_bench" --write-frame 67108864 |
  TARNU_DATA_DIR="$work/data" /usr/bin/time -v -o "$work/relay.time" "$build/tarnu-native-host" >"$work/reply"
echo "64 MiB message relayed: host peak RSS $(peak "$work/relay.time") KiB; reply: $(tail -c +5 "$work/reply")"
"$build/host_bench" --write-frame 67108864 |
  /usr/bin/time -v -o "$work/read.time" "$build/host_bench" --read-one-frame 2>/dev/null
echo "one 64 MiB frame read (host_bench --read-one-frame): peak RSS $(peak "$work/read.time") KiB"
/usr/bin/time -v -o "$work/idle.time" "$build/host_bench" --read-one-frame </dev/null 2>/dev/null || true
echo "the same program reading nothing: peak RSS $(peak "$work/idle.time") KiB"
