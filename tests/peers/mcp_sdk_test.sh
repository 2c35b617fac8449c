#!/usr/bin/env bash
# The official MCP TypeScript SDK's client (Client over StdioClientTransport) runs
# `tarnu-native-host mcp`: it initializes, lists the tools, adds a download, lists the downloads and
# waits for the download, all against the app simulator that the program starts by itself.
set -euo pipefail
source "$(dirname "$0")/mcp_peers.bash"
install_mcp_peers
start_world
# The client script must sit beside node_modules to find the SDK.
cp "$TARNU_SOURCE_DIR/tests/peers/mcp_sdk_client.mjs" "$PEERS_DIR/"
timeout 120 node "$PEERS_DIR/mcp_sdk_client.mjs"
