#!/usr/bin/env bash
# The official MCP TypeScript SDK's client, with a request timeout of three seconds that restarts on
# progress, waits for a simulated download of about twelve seconds: the wait succeeds only because the
# server sends progress notifications while it waits.
set -euo pipefail
source "$(dirname "$0")/mcp_peers.bash"
install_mcp_peers
start_world
# The client script must sit beside node_modules to find the SDK.
cp "$TARNU_SOURCE_DIR/tests/peers/mcp_sdk_progress.mjs" "$PEERS_DIR/"
timeout 120 node "$PEERS_DIR/mcp_sdk_progress.mjs"
