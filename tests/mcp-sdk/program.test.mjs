// The reference MCP client against the real running program: `quorvane mcp`
// bridges to the program's control socket on the private desktop.
// usage: node program.test.mjs   (QUORVANE_PROGRAM names the program,
// QUORVANE_TEST_WAV a recording of "hello world", XDG_RUNTIME_DIR the
// program's runtime folder)
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";

const sdk = new URL("./node_modules/@modelcontextprotocol/sdk/package.json", import.meta.url);
if (!fs.existsSync(sdk)) {
  console.log("SKIP: the MCP SDK is not installed (scripts/install-test-npm.sh)");
  process.exit(77);
}
const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");

test("status, history search and file transcription from the running program", async (t) => {
  const transport = new StdioClientTransport({
    command: process.env.QUORVANE_PROGRAM,
    args: ["mcp"],
    // What MCP clients pass a server, plus where the program's socket is.
    env: { PATH: process.env.PATH, HOME: os.homedir(), XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR },
    stderr: "pipe",
  });
  const client = new Client({ name: "sdk-program-test", version: "1.0.0" });
  await client.connect(transport);
  t.after(() => client.close());
  const json = async (name, args = {}) => {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.content)}`);
    assert.equal(result.content.length, 1);
    return JSON.parse(result.content[0].text);
  };

  const state = await json("get_state");
  assert.ok(["idle", "done"].includes(state.status.phase), state.status.phase);
  assert.match(state.diagnostics.engine, /loaded in/);
  assert.equal(state.diagnostics.audio, `test audio ${process.env.QUORVANE_TEST_WAV}`);

  const found = await json("search_history", { query: "HELLO" });
  assert.deepEqual(found.dictations.map((d) => d.text), ["Hello world"]);
  assert.equal((await json("search_history", { query: "nowhere" })).dictations.length, 0);

  // The recogniser's words with the word fixes, without a dictation's clean-up.
  const heard = await json("transcribe_file", { path: process.env.QUORVANE_TEST_WAV });
  assert.equal(heard.text, "hello world");
  assert.equal(heard.words, 2);
});
