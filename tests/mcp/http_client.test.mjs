// halvo-cua-mcp --listen through the official v2 MCP TypeScript client's
// Streamable HTTP transport, a client nobody here wrote: pinned to
// 2026-07-28 and in legacy mode, with the bearer token a remote host sends as
// a static header: tools, a call with progress, and a task-backed run to its
// end through the Tasks requester. The server runs against the emulator.
//
//   HALVO_CUA_MCP=<halvo-cua-mcp> HALVO_EMULATOR=<halvo-cua-emulator> node --test http_client.test.mjs

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { Client as V1Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as V1Transport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { createTaskSessionEndpointId, createTaskSessionFromClient } from '@modelcontextprotocol/ext-tasks/client';

import { startEmulator, startHttpServer, stopHttpServer, record as recordIn, rawDispatcher } from './support.mjs';

const MODERN = '2026-07-28';
const CLIENT_INFO = { name: 'halvo-http-test', version: '1.0.0' };
const TOOLS = ['get_status', 'list_devices', 'run_task', 'stop_task', 'watch_task'];
const TOKEN = 'hcua-http-node-5c1e0b7d';

let emulator;
let listening;  // { url, child, stderr, lines }
const dir = mkdtempSync(join(tmpdir(), 'halvo-mcp-http-'));

before(async () => {
  emulator = await startEmulator();
  const tokenFile = join(dir, 'token');
  writeFileSync(tokenFile, `${TOKEN}\n`, { mode: 0o600 });
  listening = await startHttpServer(emulator.env, ['--auth-token-file', tokenFile]);
});

after(async () => {
  try {
    assert.ok(listening, 'the server did not start');
    await stopHttpServer(listening);
    // The log has a line per request and never the token.
    assert.ok(listening.lines.some((l) => l.mcpMethod === 'tools/call' && l.status === 200));
    assert.ok(!JSON.stringify(listening.lines).includes(TOKEN));
  } finally {
    await emulator?.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

const record = (tool, result) => recordIn('http', tool, result);

async function connect(mode, token = TOKEN) {
  const transport = new StreamableHTTPClientTransport(new URL(listening.url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client(CLIENT_INFO, { versionNegotiation: { mode } });
  await client.connect(transport);
  return { client, transport };
}

// The v1 client takes a result schema before the options.
async function runWithProgress(client, v1 = false) {
  const progress = [];
  const params = { name: 'run_task', arguments: { goal: 'Open the calculator and add 2 and 2' } };
  const options = { onprogress: (p) => progress.push(p) };
  const run = await (v1 ? client.callTool(params, undefined, options) : client.callTool(params, options));
  record('run_task', run);
  assert.equal(run.isError, false);
  assert.equal(run.structuredContent.status, 'completed');
  const created = progress.map((p) => /^task created: (\S+)/.exec(p.message ?? '')).find(Boolean);
  assert.ok(created, JSON.stringify(progress));
  assert.equal(run.structuredContent.taskId, created[1]);
  return run;
}

test('pinned to 2026-07-28 over HTTP: tools, a run with progress', async () => {
  const { client } = await connect({ pin: MODERN });
  assert.equal(client.getProtocolEra(), 'modern');
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), TOOLS);
  const devices = await client.callTool({ name: 'list_devices', arguments: {} });
  record('list_devices', devices);
  assert.equal(devices.structuredContent.devices[0].deviceId, 'emulator-device-1');
  await runWithProgress(client);
  await client.close();
});

test('auto negotiation over HTTP finds 2026-07-28', async () => {
  const { client } = await connect('auto');
  assert.equal(client.getProtocolEra(), 'modern');
  assert.equal(client.getNegotiatedProtocolVersion(), MODERN);
  await client.close();
});

test('legacy mode over HTTP: initialize, then tools and a run with progress, sessionless', async () => {
  const { client, transport } = await connect('legacy');
  assert.equal(client.getProtocolEra(), 'legacy');
  assert.equal(transport.sessionId, undefined);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), TOOLS);
  await runWithProgress(client);
  await client.close();
});

test('a task-backed run_task runs to its end over HTTP', async () => {
  const { client, transport } = await connect({ pin: MODERN });
  const errors = [];
  const session = createTaskSessionFromClient(client, {
    endpointId: await createTaskSessionEndpointId('halvo-cua-mcp', { url: listening.url }),
    rawDispatch: rawDispatcher(transport),
    v2RequestFraming: { protocolVersion: MODERN, clientInfo: CLIENT_INFO, clientCapabilities: {} },
    onError: (e) => errors.push(e),
  });
  assert.equal(session.capabilities.execution, true);
  const execution = await session.callTool('run_task', { goal: 'Open the calculator', mode: 'ultra' },
    { task: { preference: 'require' } });
  assert.equal(execution.kind, 'task');
  const { outcome, lastTask } = await execution.settle();
  assert.equal(outcome.status, 'completed', outcome.error?.message);
  record('run_task', outcome.result);
  assert.equal(outcome.result.structuredContent.status, 'completed');
  assert.equal(lastTask.taskId, execution.handle.taskId);
  assert.deepEqual(errors, []);
  await session.close();
  await client.close();
});

test('the v1 SDK over HTTP: initialize, tools and a run with progress, no session', async () => {
  const transport = new V1Transport(new URL(listening.url), {
    requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } },
  });
  const client = new V1Client(CLIENT_INFO);
  await client.connect(transport);
  assert.equal(transport.sessionId, undefined);
  assert.equal(client.getServerVersion().name, 'halvo-cua-mcp');
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), TOOLS);
  await runWithProgress(client, true);
  await client.close();
});

test('a wrong bearer is refused before anything is served', async () => {
  await assert.rejects(connect({ pin: MODERN }, 'not-the-token'), (e) => /401|nauthorized/.test(String(e?.message ?? e)));
});
