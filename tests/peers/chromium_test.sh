#!/usr/bin/env bash
# A real Chromium finds the manifest that `register` writes and talks to the host through native
# messaging: a small test extension pings the host and posts the reply to a listener run here.
# Needs TARNU_HOST_EXE and TARNU_SOURCE_DIR (set by CTest). Installs Chromium when missing.
set -euo pipefail

: "${TARNU_HOST_EXE:?path of the built tarnu-native-host}"
: "${TARNU_SOURCE_DIR:?path of the source tree}"
TARNU_WITH_BROWSER=1 bash "$TARNU_SOURCE_DIR/scripts/setup.sh"

chromium_exe=/usr/lib/chromium/chromium  # the /usr/bin wrapper adds flags of its own
expected="{\"host\":{\"version\":\"${TARNU_VERSION:?the version of the build}\"},\"id\":1,\"ok\":true}"

tmp=$(mktemp -d)
browser_pid=
listener_pid=
# Stops what this script started (Chromium with everything it spawned, the listener), waiting a
# bounded time for each, then removes the temporary tree.
cleanup() {
  local pid
  for pid in $browser_pid $listener_pid; do
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $browser_pid $listener_pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "chromium_test: $*" >&2
  for log in "$tmp/browser.log" "$tmp/data/logs/native-host.log"; do
    [[ -s $log ]] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}

# The extension's ID follows from the public key in its manifest: the first 128 bits of the key's
# SHA-256, written with the letters a to p.
cp -r "$TARNU_SOURCE_DIR/tests/peers/chromium_extension" "$tmp/extension"
key=$(sed -n 's/^ *"key": *"\([^"]*\)".*/\1/p' "$tmp/extension/manifest.json")
ext_id=$(printf '%s' "$key" | base64 -d | sha256sum | head -c 32 | tr '0-9a-f' 'a-p')
[[ ${#ext_id} == 32 ]] || fail "cannot compute the extension ID"

# The listener takes one POST, stores its body, and exits.
setsid python3 - "$tmp/port" "$tmp/reply" >"$tmp/listener.log" 2>&1 <<'PY' &
import http.server, os, sys
port_file, reply_file = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        with open(reply_file + ".part", "wb") as f:
            f.write(body)
        os.rename(reply_file + ".part", reply_file)
        self.server.done = True
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
server.done = False
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".part", port_file)
while not server.done:
    server.handle_request()
PY
listener_pid=$!
for _ in $(seq 100); do [[ -s $tmp/port ]] && break; sleep 0.1; done
[[ -s $tmp/port ]] || fail "the listener did not start"
echo "http://127.0.0.1:$(cat "$tmp/port")/" >"$tmp/extension/report-url.txt"

# Register into a throwaway configuration directory; Chromium reads manifests from
# <user data dir>/NativeMessagingHosts, and its user data dir is the chromium folder there.
mkdir -p "$tmp/home" "$tmp/config"
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config TARNU_DATA_DIR=$tmp/data
"$TARNU_HOST_EXE" register --browsers chromium --extension-id-chrome "$ext_id" >"$tmp/register.out" ||
  fail "register failed"
manifest=$tmp/config/chromium/NativeMessagingHosts/dev.tarnu.host.json
[[ -f $manifest ]] || fail "no manifest at $manifest"
grep -q "\"chrome-extension://$ext_id/\"" "$manifest" || fail "the manifest does not admit $ext_id"

# The browser passes its environment to the host, which admits the test extension through it.
TARNU_EXTENSION_IDS=$ext_id setsid "$chromium_exe" \
  --headless=new --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync \
  --disable-features=DisableLoadExtensionCommandLineSwitch \
  --user-data-dir="$tmp/config/chromium" \
  --load-extension="$tmp/extension" \
  about:blank >"$tmp/browser.log" 2>&1 &
browser_pid=$!

for _ in $(seq 600); do
  [[ -f $tmp/reply ]] && break
  kill -0 "$browser_pid" 2>/dev/null || fail "Chromium exited before the extension reported"
  sleep 0.1
done
[[ -f $tmp/reply ]] || fail "no report from the extension within 60 seconds"
reply=$(cat "$tmp/reply")
[[ $reply == "$expected" ]] || fail "unexpected reply: $reply (expected $expected)"

# The status report agrees that Chromium is registered and points to this program.
"$TARNU_HOST_EXE" status --browsers chromium >"$tmp/status.out"
grep -q '"registered": true' "$tmp/status.out" || fail "status does not show the registration"
grep -q '"pointsToThisHost": true' "$tmp/status.out" || fail "status does not point to this host"
echo "chromium_test: passed ($reply)"
