// Drives `tarnu-native-host mcp` with the official SDK client, as an agent would. Exits non-zero
// (through an assertion) at the first reply that is not what an agent should get.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const transport = new StdioClientTransport({
  command: process.env.TARNU_HOST_EXE,
  args: ["mcp"],
  env: { ...process.env },
  stderr: "inherit",
});
const client = new Client({ name: "tarnu-peer-test", version: "1.0.0" });
await client.connect(transport);

try {
  const info = client.getServerVersion();
  assert.equal(info.name, "tarnu");
  assert.equal(info.title, "Tarnu download manager");
  assert.equal(info.version, process.env.TARNU_VERSION);
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(client.getInstructions(), /^Tarnu is a download manager on this computer\./);
  await client.ping();

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [
    "add_download", "list_downloads", "get_download", "wait_for_download", "pause_downloads",
    "resume_downloads", "remove_downloads", "get_statistics", "list_queues", "start_queue",
    "stop_queue", "set_speed_limit", "show_tarnu",
  ]);
  assert.deepEqual(tools[0].inputSchema.required, ["urls"]);
  assert.equal(tools[6].annotations.destructiveHint, true);

  const added = await client.callTool({
    name: "add_download",
    arguments: { urls: ["https://example.com/files/peer-test.bin"] },
  });
  assert.equal(added.isError, false, JSON.stringify(added));
  assert.match(added.content[0].text, /^Added 1 download\(s\) to Tarnu\.\n\{/);
  const id = added.structuredContent.added[0].id;
  assert.equal(typeof id, "string");

  const listed = await client.callTool({ name: "list_downloads", arguments: { limit: 10 } });
  assert.equal(listed.isError, false, JSON.stringify(listed));
  assert.ok(listed.structuredContent.downloads.some((d) => d.id === id), JSON.stringify(listed));
  assert.match(listed.content[0].text, /^\d+ download\(s\)\.\n/);

  const waited = await client.callTool({
    name: "wait_for_download",
    arguments: { id, timeout_seconds: 60 },
  });
  assert.equal(waited.isError, false, JSON.stringify(waited));
  assert.equal(waited.structuredContent.finished, true, JSON.stringify(waited));
  assert.equal(waited.structuredContent.timedOut, false);
  assert.equal(waited.content[0].text.split("\n")[0], `Finished: ${waited.structuredContent.download.path}`);

  const refused = await client.callTool({ name: "wait_for_download", arguments: { id: 5 } });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, "give the download's id");

  await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), /unknown tool: no_such_tool/);
} finally {
  await client.close();
}
console.log("MCP SDK client: every check passed");
