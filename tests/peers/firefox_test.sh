#!/usr/bin/env bash
# A real Firefox ESR finds the manifest that `register` writes and talks to the host through native
# messaging: a small test add-on, loaded by web-ext, pings the host and posts the reply to a listener
# run here. Needs TARNU_HOST_EXE and TARNU_SOURCE_DIR (set by CTest). Installs Firefox ESR and the
# pinned web-ext when missing.
set -euo pipefail

: "${TARNU_HOST_EXE:?path of the built tarnu-native-host}"
: "${TARNU_SOURCE_DIR:?path of the source tree}"
TARNU_WITH_FIREFOX=1 bash "$TARNU_SOURCE_DIR/scripts/setup.sh"

WEB_EXT_VERSION=10.7.0
addon_id=probe@tarnu.test
expected="{\"host\":{\"version\":\"${TARNU_VERSION:?the version of the build}\"},\"id\":1,\"ok\":true}"

# web-ext, once per build folder; several test runs may start at once: one installs, the others wait.
peers=$(dirname "$TARNU_HOST_EXE")/firefox-peers
mkdir -p "$peers"
(
  flock -w 600 9 || { echo "timed out waiting for another npm install" >&2; exit 1; }
  if [[ "$(cat "$peers/installed" 2>/dev/null)" != "web-ext@$WEB_EXT_VERSION" ]]; then
    rm -f "$peers/installed"
    timeout 600 npm install --prefix "$peers" --no-audit --no-fund --loglevel=error "web-ext@$WEB_EXT_VERSION" >&2
    echo "web-ext@$WEB_EXT_VERSION" >"$peers/installed"
  fi
) 9>"$peers/.lock"
web_ext=$peers/node_modules/.bin/web-ext

tmp=$(mktemp -d)
browser_pid=
listener_pid=
# Stops what this script started (web-ext with Firefox and everything it spawned, the listener),
# waiting a bounded time for each, then removes the temporary tree.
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
  echo "firefox_test: $*" >&2
  for log in "$tmp/browser.log" "$tmp/data/logs/native-host.log"; do
    [[ -s $log ]] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}

cp -r "$TARNU_SOURCE_DIR/tests/peers/firefox_extension" "$tmp/extension"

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

# Register into a throwaway home: Firefox reads ~/.mozilla/native-messaging-hosts.
mkdir -p "$tmp/home"
export HOME=$tmp/home TARNU_DATA_DIR=$tmp/data
unset XDG_CONFIG_HOME
"$TARNU_HOST_EXE" register --browsers firefox --extension-id-firefox "$addon_id" >"$tmp/register.out" ||
  fail "register failed"
manifest=$tmp/home/.mozilla/native-messaging-hosts/dev.tarnu.host.json
[[ -f $manifest ]] || fail "no manifest at $manifest"
grep -q "\"$addon_id\"" "$manifest" || fail "the manifest does not admit $addon_id"

# Firefox passes its environment to the host, which admits the test add-on through it.
TARNU_EXTENSION_IDS=$addon_id MOZ_HEADLESS=1 setsid "$web_ext" run \
  --source-dir "$tmp/extension" --firefox /usr/bin/firefox-esr --no-input --no-reload \
  --pref browser.shell.checkDefaultBrowser=false --pref datareporting.policy.dataSubmissionEnabled=false \
  --start-url about:blank >"$tmp/browser.log" 2>&1 &
browser_pid=$!

for _ in $(seq 900); do
  [[ -f $tmp/reply ]] && break
  kill -0 "$browser_pid" 2>/dev/null || fail "web-ext exited before the add-on reported"
  sleep 0.1
done
[[ -f $tmp/reply ]] || fail "no report from the add-on within 90 seconds"
reply=$(cat "$tmp/reply")
[[ $reply == "$expected" ]] || fail "unexpected reply: $reply (expected $expected)"

"$TARNU_HOST_EXE" status --browsers firefox >"$tmp/status.out"
grep -q '"registered": true' "$tmp/status.out" || fail "status does not show the registration"
grep -q '"pointsToThisHost": true' "$tmp/status.out" || fail "status does not point to this host"
echo "firefox_test: passed ($reply)"
