#!/usr/bin/env bash
# The official MCP Inspector in CLI mode runs `tarnu-native-host mcp`: tools/list, then one
# tools/call against the app simulator that the program starts by itself.
set -euo pipefail
source "$(dirname "$0")/mcp_peers.bash"
install_mcp_peers
start_world
inspector=("$PEERS_DIR/node_modules/.bin/mcp-inspector" --cli "$TARNU_HOST_EXE" mcp)

listed="$(timeout 120 "${inspector[@]}" --method tools/list 2>/dev/null)"
node -e '
  const tools = JSON.parse(process.argv[1]).tools;
  if (tools.length !== 13 || tools[0].name !== "add_download" || tools[12].name !== "show_tarnu")
    throw new Error("unexpected tools: " + tools.map((t) => t.name));
' "$listed"

called="$(timeout 120 "${inspector[@]}" --method tools/call --tool-name start_queue --tool-arg queue=night 2>/dev/null)"
node -e '
  const result = JSON.parse(process.argv[1]);
  if (result.isError !== false || result.structuredContent.queue === undefined)
    throw new Error("unexpected result: " + process.argv[1]);
' "$called"
echo "MCP Inspector CLI: tools/list and tools/call passed"
