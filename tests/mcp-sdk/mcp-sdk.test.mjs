// `quorvane mcp` driven by the reference MCP TypeScript client over its stdio
// transport, against a stand-in control server that records each request
// line and replays a reply.
// usage: node mcp-sdk.test.mjs   (QUORVANE_PROGRAM names the program)
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const sdk = new URL("./node_modules/@modelcontextprotocol/sdk/package.json", import.meta.url);
if (!fs.existsSync(sdk) || !process.env.QUORVANE_PROGRAM) {
  console.log("SKIP: the MCP SDK is not installed (scripts/install-test-npm.sh) or QUORVANE_PROGRAM is unset");
  process.exit(77);
}
const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");

const runtime = fs.mkdtempSync(path.join(os.tmpdir(), "quorvane-mcp-sdk-"));
fs.mkdirSync(path.join(runtime, "quorvane"), { mode: 0o700 });
const socketPath = path.join(runtime, "quorvane", "mcp.sock");

// One reply per connection, in order; each connection's request line is kept.
const requests = [];
const replies = [];
const server = net.createServer((connection) => {
  let line = "";
  connection.on("data", (chunk) => {
    line += chunk.toString("utf8");
    const end = line.indexOf("\n");
    if (end < 0) return;
    requests.push(line.slice(0, end));
    connection.end(replies.shift() ?? "");
  });
});

async function connect(env) {
  const transport = new StdioClientTransport({
    command: process.env.QUORVANE_PROGRAM,
    args: ["mcp"],
    env,
    stderr: "pipe",
  });
  const client = new Client({ name: "sdk-test", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport };
}

const schemaDialect = "https://json-schema.org/draft/2020-12/schema";
const expectedSchemas = {
  add_word_fix: {
    $schema: schemaDialect,
    type: "object",
    properties: {
      heard: { description: 'What Quorvane writes now, e.g. "cloud code".', type: "string" },
      meant: { description: 'What it should write instead, e.g. "Claude Code".', type: "string" },
    },
    required: ["heard", "meant"],
  },
  capture_pill: { type: "object", properties: {} },
  get_settings: { type: "object", properties: {} },
  get_state: { type: "object", properties: {} },
  get_logs: {
    $schema: schemaDialect,
    type: "object",
    properties: {
      filter: { description: "Only lines containing this text (case-insensitive).", type: ["string", "null"] },
      lines: {
        description: "How many of the most recent lines (default 100, at most 400).",
        format: "uint",
        minimum: 0,
        type: ["integer", "null"],
      },
    },
  },
  transcribe_file: {
    $schema: schemaDialect,
    type: "object",
    properties: {
      path: {
        description:
          "Absolute path of a WAV file (any sample rate, mono or stereo). Convert\n" +
          "other formats first, e.g. `ffmpeg -i in.m4a -ar 16000 -ac 1 out.wav`.",
        type: "string",
      },
    },
    required: ["path"],
  },
};

test("the reference client lists, calls and reads every tool", async (t) => {
  await new Promise((resolve) => server.listen(socketPath, resolve));
  t.after(() => server.close());
  // The minimal environment MCP clients give a server, plus where the socket is.
  const { client } = await connect({ PATH: process.env.PATH, HOME: os.homedir(), XDG_RUNTIME_DIR: runtime });
  t.after(() => client.close());

  assert.equal(client.getServerVersion().name, "quorvane");
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => tool.name),
    ["add_word_fix", "capture_pill", "change_settings", "get_logs", "get_settings", "get_state",
     "remove_word_fix", "search_history", "send_feedback", "set_log_level", "transcribe_file"],
  );
  for (const tool of tools) {
    assert.deepEqual(Object.keys(tool).sort(), ["description", "inputSchema", "name"], tool.name);
    if (expectedSchemas[tool.name]) assert.deepEqual(tool.inputSchema, expectedSchemas[tool.name], tool.name);
  }
  const settings = tools.find((tool) => tool.name === "change_settings").inputSchema;
  assert.deepEqual(Object.keys(settings.$defs).sort(), ["OverlayPosition", "ShortcutMode"]);
  assert.deepEqual(settings.properties.mode.anyOf, [{ $ref: "#/$defs/ShortcutMode" }, { type: "null" }]);

  const calls = [
    ["transcribe_file", { path: "/tmp/a.wav" }, '{"ok":{"model":"m","text":"hi","took_ms":5,"words":1}}\n',
     '{"op":"transcribe_file","path":"/tmp/a.wav"}', '{\n  "model": "m",\n  "text": "hi",\n  "took_ms": 5,\n  "words": 1\n}'],
    ["search_history", { query: "x", limit: 3 }, '{"ok":{"dictations":[]}}\n',
     '{"op":"search_history","query":"x","app":null,"limit":3}', '{\n  "dictations": []\n}'],
    ["add_word_fix", { heard: "a", meant: "b" }, '{"ok":"Quorvane now writes \\"b\\" for \\"a\\", from the next dictation on."}\n',
     '{"op":"add_word_fix","heard":"a","meant":"b"}', 'Quorvane now writes "b" for "a", from the next dictation on.'],
    ["remove_word_fix", { heard: "a" }, '{"err":"no word fix for \\"a\\""}\n',
     '{"op":"remove_word_fix","heard":"a"}', 'no word fix for "a"', true],
    ["get_settings", { ignored: 1 }, '{"ok":{"mode":"toggle"}}\n', '{"op":"get_settings"}', '{\n  "mode": "toggle"\n}'],
    ["change_settings", { mode: "hold", history_keep: 0 }, '{"ok":{"mode":"hold"}}\n',
     '{"op":"change_settings","model_id":null,"mode":"hold","overlay_position":null,"history_keep":0}', '{\n  "mode": "hold"\n}'],
    ["send_feedback", { message: "hi" }, '{"err":"Couldn\'t send. Check the connection and try again."}\n',
     '{"op":"send_feedback","message":"hi","email":null}', "Couldn't send. Check the connection and try again.", true],
    ["get_state", {}, '{"ok":{"status":{}}}\n', '{"op":"state"}', '{\n  "status": {}\n}'],
    ["get_logs", {}, '{"ok":["a","b"]}\n', '{"op":"logs","lines":null,"filter":null}', '[\n  "a",\n  "b"\n]'],
    ["set_log_level", { level: "debug" }, '{"ok":"log level is DEBUG"}\n', '{"op":"set_log_level","level":"debug"}', "log level is DEBUG"],
  ];
  for (const [name, args, reply, request, text, isError = false] of calls) {
    replies.push(reply);
    const result = await client.callTool({ name, arguments: args });
    assert.equal(requests.at(-1), request, name);
    assert.deepEqual(result.content, [{ type: "text", text }], name);
    assert.equal(result.isError, isError, name);
  }

  replies.push('{"ok":{"pill":{"height":10,"visible":true,"width":20,"x":1,"y":2},"png":"iVBORw0KGgo="}}\n');
  const pill = await client.callTool({ name: "capture_pill", arguments: {} });
  assert.deepEqual(pill.content, [
    { type: "image", data: "iVBORw0KGgo=", mimeType: "image/png" },
    { type: "text", text: '{\n  "height": 10,\n  "visible": true,\n  "width": 20,\n  "x": 1,\n  "y": 2\n}' },
  ]);

  // Arguments that do not fit: a protocol error, and nothing reaches the program.
  const before = requests.length;
  await assert.rejects(client.callTool({ name: "transcribe_file", arguments: {} }), /failed to deserialize parameters: missing field `path`/);
  await assert.rejects(client.callTool({ name: "get_status", arguments: {} }), /tool not found/);
  assert.equal(requests.length, before);
});

test("without the program every tool reports that it is not running", async (t) => {
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), "quorvane-mcp-none-"));
  const { client } = await connect({ PATH: process.env.PATH, HOME: os.homedir(), XDG_RUNTIME_DIR: empty });
  t.after(() => client.close());
  const { tools } = await client.listTools();
  assert.equal(tools.length, 11);
  const result = await client.callTool({ name: "get_state", arguments: {} });
  assert.equal(result.isError, true);
  assert.deepEqual(result.content, [{
    type: "text",
    text: 'Quorvane is not running, or "Let AI tools use Quorvane" is off. Turn it on in Quorvane → Settings → General.',
  }]);
});
