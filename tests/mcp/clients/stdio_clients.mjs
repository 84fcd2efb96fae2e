// Drives the built kestrova-mcp over stdio with the official MCP client libraries: the current
// 1.x SDK (handshake 2025-11-25), the 1.17 SDK still found in hosts (2025-06-18), and the 2.x
// client pinned to the stateless revision 2026-07-28.
//
// Environment: KESTROVA_MCP (the binary), SANDBOX_URL and SANDBOX_TOKEN (a running sandbox and a
// buyer's token), HELD_URL (a server that never answers, for cancellations and timeouts).
// Prints one line per check; exits 1 on the first failure.
import assert from 'node:assert/strict';

import { Client as CurrentClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as CurrentStdio } from '@modelcontextprotocol/sdk/client/stdio.js';
import { Client as OldClient } from 'sdk-1-17/client/index.js';
import { StdioClientTransport as OldStdio } from 'sdk-1-17/client/stdio.js';
import { Client as NextClient } from '@modelcontextprotocol/client';
import { StdioClientTransport as NextStdio } from '@modelcontextprotocol/client/stdio';

const binary = process.env.KESTROVA_MCP;
const sandbox = { TARVENNA_BASE_URL: process.env.SANDBOX_URL, TARVENNA_AGENT_TOKEN: process.env.SANDBOX_TOKEN };
const held = { TARVENNA_BASE_URL: process.env.HELD_URL, TARVENNA_AGENT_TOKEN: 'held-token' };

const clients = {
  'sdk 1.x (2025-11-25)': { Client: CurrentClient, Stdio: CurrentStdio, options: {}, twoArguments: false },
  'sdk 1.17 (2025-06-18)': { Client: OldClient, Stdio: OldStdio, options: {}, twoArguments: false },
  'client 2.x (2026-07-28)': {
    Client: NextClient,
    Stdio: NextStdio,
    options: { versionNegotiation: { mode: { pin: '2026-07-28' } } },
    twoArguments: true,
  },
};

// callTool with request options: the 1.x line takes a result schema before them, 2.x does not.
function callWith(kind, client, params, options) {
  return clients[kind].twoArguments ? client.callTool(params, options) : client.callTool(params, undefined, options);
}

// One connected client and every error it reported on its own (an answer to an unknown id, say).
async function connect(kind, env) {
  const { Client, Stdio, options } = clients[kind];
  const client = new Client({ name: 'kestrova-tests', version: '1.0.0' }, { capabilities: {}, ...options });
  const reported = [];
  client.onerror = (error) => reported.push(String(error?.message ?? error));
  const transport = new Stdio({ command: binary, args: [], env: { PATH: process.env.PATH ?? '', ...env }, stderr: 'pipe' });
  await client.connect(transport);
  return { client, reported };
}

const envelope = (result) => JSON.parse(result.content[0].text);

async function listAndCall(kind) {
  const { client, reported } = await connect(kind, sandbox);
  if (typeof client.getNegotiatedProtocolVersion === 'function') {
    assert.equal(client.getNegotiatedProtocolVersion(), kind.match(/\((.*)\)/)[1]);
  }
  const { tools } = await client.listTools();
  assert.equal(tools.length, 20);
  assert.ok(tools.every((tool) => tool.description && tool.inputSchema.type === 'object' && tool.title));

  const wallet = await client.callTool({ name: 'get_wallet', arguments: {} });
  assert.equal(wallet.isError, false);
  assert.deepEqual(wallet.structuredContent, envelope(wallet));
  assert.ok('balance' in wallet.structuredContent, JSON.stringify(wallet));

  const item = await client.callTool({ name: 'get_item', arguments: { item_id: 1.0 } });
  assert.equal(item.isError, false, JSON.stringify(item));

  const missing = await client.callTool({ name: 'get_order', arguments: { order_id: 999999 } });
  assert.equal(missing.isError, true);
  assert.equal(envelope(missing).error, 'ORDER_NOT_FOUND');

  const refused = await client.callTool({ name: 'place_order', arguments: { item_id: 1, quantity: '3' } });
  assert.equal(refused.isError, true);
  assert.deepEqual(envelope(refused), { error: 'INVALID_ARGS', message: 'Invalid arguments: quantity: expected an integer, got the string "3"' });

  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (error) => error.code === -32602);
  assert.deepEqual(reported, []);
  await client.close();
}

// A call the client gives up on, by its own abort or its own timeout, is never answered: the
// client reports no answer to an unknown id, and the server goes on serving.
async function cancelAndTimeOut(kind) {
  const { client, reported } = await connect(kind, held);
  const abort = new AbortController();
  const aborted = callWith(kind, client, { name: 'get_order', arguments: { order_id: 1 } }, { signal: abort.signal });
  abort.abort('no longer needed');
  await assert.rejects(aborted);
  await assert.rejects(
    callWith(kind, client, { name: 'get_order', arguments: { order_id: 2 } }, { timeout: 200 }),
    (error) => error.code === -32001 || /timed? ?out/i.test(String(error.message)),
  );
  const { tools } = await client.listTools();
  assert.equal(tools.length, 20);
  // A call refused before any request still comes back while the others were abandoned.
  const refused = await client.callTool({ name: 'get_order', arguments: { order_id: 'x' } });
  assert.equal(refused.isError, true);
  assert.deepEqual(reported, []);
  await client.close();
}

const checks = [];
for (const kind of Object.keys(clients)) {
  checks.push([`${kind}: list, calls and errors against the sandbox`, () => listAndCall(kind)]);
  checks.push([`${kind}: cancellation and timeout`, () => cancelAndTimeOut(kind)]);
}

for (const [name, check] of checks) {
  try {
    await check();
    console.log(`ok ${name}`);
  } catch (error) {
    console.log(`FAILED ${name}: ${error?.stack ?? error}`);
    process.exit(1);
  }
}
