// A long wait_for_download through the official SDK client with a short request timeout that restarts
// on each progress notification. Exits non-zero (through an assertion or a timeout error) when the
// wait is not carried by progress.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { CallToolResultSchema } from "@modelcontextprotocol/sdk/types.js";

const TIMEOUT_MS = 3000;
// mcp_peers.bash runs the simulator at 8 MiB/s: 96 MiB take about twelve seconds, of which the wait
// that progress carries has about nine, three timeouts.
const LINK = "https://example.com/files/long.bin?size=100663296";

const transport = new StdioClientTransport({
  command: process.env.TARNU_HOST_EXE,
  args: ["mcp"],
  env: { ...process.env },
  stderr: "inherit",
});
const client = new Client({ name: "tarnu-progress-test", version: "1.0.0" });
await client.connect(transport);

try {
  // The first call starts the simulator: it gets the SDK's default timeout.
  const added = await client.callTool({ name: "add_download", arguments: { urls: [LINK] } });
  assert.equal(added.isError, false, JSON.stringify(added));
  const id = added.structuredContent.added[0].id;

  // Without progress the same short timeout fails the wait: the test below proves something.
  await assert.rejects(
    client.callTool({ name: "wait_for_download", arguments: { id, timeout_seconds: 60 } }, CallToolResultSchema, {
      timeout: TIMEOUT_MS,
    }),
    /Request timed out/,
  );

  const seen = [];
  const started = Date.now();
  const waited = await client.callTool(
    { name: "wait_for_download", arguments: { id, timeout_seconds: 60 } },
    CallToolResultSchema,
    {
      timeout: TIMEOUT_MS,
      resetTimeoutOnProgress: true,
      onprogress: (p) => seen.push(p),
    },
  );
  const took = Date.now() - started;
  assert.equal(waited.isError, false, JSON.stringify(waited));
  assert.equal(waited.structuredContent.finished, true, JSON.stringify(waited));
  assert.ok(took > TIMEOUT_MS, `the wait took only ${took} ms`);
  assert.ok(seen.length >= 2, JSON.stringify(seen));
  for (let i = 0; i < seen.length; ++i) {
    // The download's bytes are the scale: the simulator tells them, and the size.
    assert.equal(seen[i].total, 100663296, JSON.stringify(seen[i]));
    assert.match(seen[i].message, /^\d+\.\d % of 96\.0 MB/, JSON.stringify(seen[i]));
    if (i > 0) assert.ok(seen[i].progress > seen[i - 1].progress, JSON.stringify(seen));
  }
  console.log(`waited ${took} ms with ${seen.length} progress notifications`);
} finally {
  await client.close();
}
console.log("MCP SDK client with progress: every check passed");
