// kestrova-mcp --listen driven by the official TypeScript SDK's Streamable HTTP client, against
// the sandbox marketplace (and, for held calls, a marketplace that never answers).
// Run: KESTROVA_MCP_BINARY=... KESTROVA_SANDBOX_BINARY=... node --test sdk_http.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import readline from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Client as OldClient } from 'sdk-1-17/client/index.js';
import { StreamableHTTPClientTransport as OldTransport } from 'sdk-1-17/client/streamableHttp.js';

const MCP_BINARY = process.env.KESTROVA_MCP_BINARY;
const SANDBOX_BINARY = process.env.KESTROVA_SANDBOX_BINARY;
const children = [];

// Starts a program and resolves with its first output line (its ready line) parsed as JSON.
function start(program, args, env = {}) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve({ child, ready: JSON.parse(line) }));
    child.once('exit', (code) => reject(new Error(`${program} ended (${code}) before its ready line: ${stderr}`)));
  });
}

async function listen(baseUrl, token, extraArgs = []) {
  const { child, ready } = await start(MCP_BINARY, ['--listen', '127.0.0.1:0', '--base-url', baseUrl, '--token', token, ...extraArgs]);
  return { child, url: new URL(ready.url), secret: ready.secret };
}

// A connected client of the current SDK, or of the 1.17 line (a 2025-06-18 host) with `sdk`
// 'old'. Errors the client reports on its own (a response for an unknown id, say) are collected
// in `reported`.
async function connect(server, secret = server.secret, sdk = 'current') {
  const [ClientClass, TransportClass] = sdk === 'old' ? [OldClient, OldTransport] : [Client, StreamableHTTPClientTransport];
  const transport = new TransportClass(server.url, {
    requestInit: { headers: { Authorization: `Bearer ${secret}` } },
  });
  const client = new ClientClass({ name: 'kestrova-http-test', version: '1.0.0' });
  const reported = [];
  client.onerror = (error) => reported.push(String(error?.message ?? error));
  await client.connect(transport);
  return { client, transport, reported };
}

// A marketplace that takes requests and never answers them. `arrived(n)` resolves once n
// requests have come; each held request's `closed` resolves when the client hangs up.
async function silentMarketplace() {
  const held = [];
  const waiting = [];
  const server = http.createServer((req, res) => {
    held.push({ res, closed: new Promise((resolve) => res.on('close', resolve)) });
    for (const wake of waiting.splice(0)) wake();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const arrived = async (count) => {
    while (held.length < count) await new Promise((resolve) => waiting.push(resolve));
  };
  const close = () => {
    for (const { res } of held) res.destroy();
    server.close();
  };
  return { url: `http://127.0.0.1:${server.address().port}/api`, held, arrived, close };
}

let sandbox;
let server;

before(async () => {
  sandbox = (await start(SANDBOX_BINARY, [])).ready;
  server = await listen(sandbox.base_url, sandbox.tokens.buyer);
});

after(() => {
  for (const child of children) child.kill('SIGKILL');
});

test('lists and calls the tools in a session, as JSON and as event streams', async () => {
  const { client, transport } = await connect(server);
  assert.match(transport.sessionId, /^[\x21-\x7e]{16,}$/);
  assert.equal(client.getServerVersion().name, 'kestrova');

  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name);
  assert.ok(names.includes('get_item') && names.includes('place_order'), names.join(','));
  for (const tool of tools) assert.equal(tool.inputSchema.type, 'object', tool.name);

  const found = await client.callTool({ name: 'get_item', arguments: { item_id: 1 } });
  assert.equal(found.isError, false);
  assert.equal(found.structuredContent.id, 1);
  assert.deepEqual(JSON.parse(found.content[0].text), found.structuredContent);

  const missing = await client.callTool({ name: 'get_item', arguments: { item_id: 999999 } });
  assert.equal(missing.isError, true);
  assert.equal(typeof missing.structuredContent.error, 'string');

  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (error) => error.code === -32602);

  const together = await Promise.all([1, 2, 3].map((id) => client.callTool({ name: 'get_item', arguments: { item_id: id } })));
  assert.deepEqual(together.map((result) => result.structuredContent.id), [1, 2, 3]);
  await client.close();
});

test('a terminated session is gone: its id is answered 404', async () => {
  const { client, transport } = await connect(server);
  const sessionId = transport.sessionId;
  await transport.terminateSession();
  const answer = await fetch(server.url, {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${server.secret}`,
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      'Mcp-Session-Id': sessionId,
    },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }),
  });
  assert.equal(answer.status, 404);
  await client.close();
});

test('a client without the right secret cannot connect', async () => {
  await assert.rejects(connect(server, 'not-the-secret'), /401|Unauthorized/);
});

test('a held call times out on the client while the session goes on answering', async () => {
  const silent = await silentMarketplace();
  const stalled = await listen(silent.url, 'token');
  try {
    const { client } = await connect(stalled);
    const call = client.callTool({ name: 'get_item', arguments: { item_id: 1 } }, undefined, { timeout: 300 });
    await assert.rejects(call, (error) => error.code === -32001);
    assert.deepEqual(await client.ping(), {});
    assert.ok((await client.listTools()).tools.length > 0);
    // Under load the call may reach the marketplace only after the client gave up on it.
    await silent.arrived(1);
    assert.equal(silent.held.length, 1, 'the held call reached the marketplace once');
  } finally {
    stalled.child.kill('SIGKILL');
    silent.close();
  }
});

test('a call the client aborts is abandoned at the marketplace and never answered', async () => {
  const silent = await silentMarketplace();
  const stalled = await listen(silent.url, 'token');
  try {
    const { client, reported } = await connect(stalled);
    const abort = new AbortController();
    const call = client.callTool({ name: 'get_item', arguments: { item_id: 1 } }, undefined, { signal: abort.signal });
    await silent.arrived(1);
    abort.abort('no longer needed');
    await assert.rejects(call);
    await silent.held[0].closed;
    // The session goes on: the freed worker takes the next call.
    const next = client.callTool({ name: 'get_item', arguments: { item_id: 2 } }, undefined, { timeout: 300 });
    // The client may give up before the call reaches the marketplace: the rejection is awaited
    // from the start so that it is never left unhandled meanwhile.
    const timedOut = assert.rejects(next, (error) => error.code === -32001);
    await silent.arrived(2);
    await timedOut;
    assert.deepEqual(await client.ping(), {});
    await client.close();
    assert.deepEqual(reported, [], 'the client reported no error of its own');
  } finally {
    stalled.child.kill('SIGKILL');
    silent.close();
  }
});

test('a 2025-06-18 client (SDK 1.17) connects and gets that revision\'s shapes', async () => {
  const { client, transport, reported } = await connect(server, server.secret, 'old');
  assert.equal(transport.protocolVersion, '2025-06-18');
  const { tools } = await client.listTools();
  const getItem = tools.find((tool) => tool.name === 'get_item');
  assert.equal(typeof getItem.title, 'string');
  const found = await client.callTool({ name: 'get_item', arguments: { item_id: 1 } });
  assert.equal(found.isError, false);
  assert.equal(found.structuredContent.id, 1);
  const refused = await client.callTool({ name: 'place_order', arguments: { item_id: 1, quantity: '3' } });
  assert.equal(refused.isError, true);
  assert.equal(refused.structuredContent.error, 'INVALID_ARGS');
  assert.deepEqual(await client.ping(), {});
  await client.close();
  assert.deepEqual(reported, []);
});

test('a 2025-06-18 client aborts a held call and the session goes on', async () => {
  const silent = await silentMarketplace();
  const stalled = await listen(silent.url, 'token');
  try {
    const { client, reported } = await connect(stalled, stalled.secret, 'old');
    const abort = new AbortController();
    const call = client.callTool({ name: 'get_item', arguments: { item_id: 1 } }, undefined, { signal: abort.signal });
    await silent.arrived(1);
    abort.abort('no longer needed');
    await assert.rejects(call);
    await silent.held[0].closed;
    assert.deepEqual(await client.ping(), {});
    await client.close();
    assert.deepEqual(reported, []);
  } finally {
    stalled.child.kill('SIGKILL');
    silent.close();
  }
});

test('a payment whose answer is lost says first that it may have gone through, and how to check', async () => {
  const { client } = await connect(server);
  const placed = await client.callTool({ name: 'place_order', arguments: { item_id: 5 } });
  assert.equal(placed.isError, false, JSON.stringify(placed));
  const order = placed.structuredContent.id;
  const fault = await fetch(`${new URL(sandbox.base_url).origin}/__sandbox/faults`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${sandbox.admin_token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ method: 'POST', path: `/api/v1/orders/${order}/pay`, close_mid_body: true }),
  });
  assert.ok(fault.ok, await fault.text());
  const paid = await client.callTool({ name: 'pay_order', arguments: { order_id: order } });
  assert.equal(paid.isError, true);
  assert.equal(paid.structuredContent.outcome, 'unknown');
  assert.equal(paid.structuredContent.message,
    `The payment may have gone through: check get_order(order_id=${order}) before repeating it`);
  const truth = await client.callTool({ name: 'get_order', arguments: { order_id: order } });
  assert.equal(truth.structuredContent.status, 'paid');
  await client.close();
});
