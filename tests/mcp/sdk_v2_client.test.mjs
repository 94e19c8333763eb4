// halvo-cua-mcp through the official v2 MCP TypeScript client and its Tasks
// requester, clients nobody here wrote: at protocol revision 2026-07-28
// (pinned, and reached by the client's own negotiation), in the legacy
// handshake mode, and with task-backed run_task calls that a session follows,
// cancels, and picks up again through a fresh server process. The server runs
// against the emulator over TLS.
//
//   HALVO_CUA_MCP=<halvo-cua-mcp> HALVO_EMULATOR=<halvo-cua-emulator> node --test sdk_v2_client.test.mjs
//
// With HALVO_OUTPUT_CORPUS set, every tool result is left there for the
// output schema check (tests/schema/validate_outputs.py).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { Client, ProtocolError } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { createTaskSessionEndpointId, createTaskSessionFromClient } from '@modelcontextprotocol/ext-tasks/client';

import { server, startEmulator, record as recordIn, waitFor, RecordingTransport, rawDispatcher } from './support.mjs';

const MODERN = '2026-07-28';
const PROTOCOL_VERSION = 'io.modelcontextprotocol/protocolVersion';
const CLIENT_CAPABILITIES = 'io.modelcontextprotocol/clientCapabilities';
const SERVER_INFO = 'io.modelcontextprotocol/serverInfo';
const LOG_LEVEL = 'io.modelcontextprotocol/logLevel';
const TASKS = 'io.modelcontextprotocol/tasks';
const CLIENT_INFO = { name: 'halvo-sdk-v2-test', version: '1.0.0' };
const TOOLS = ['get_status', 'list_devices', 'run_task', 'stop_task', 'watch_task'];

let emulator;

before(async () => {
  emulator = await startEmulator();
});

// Every connection a test opened; one that failed midway is closed here, so
// that no server is left holding the test process open.
const connections = [];

after(async () => {
  await Promise.allSettled(connections.map((c) => c.close()));
  await emulator?.stop();
});

const record = (tool, result) => recordIn('sdk2', tool, result);

// A connected v2 client with the given negotiation mode, and the server's
// stderr as it grows. `recording` gives the transport above.
async function connect(mode, { recording = false, on = emulator } = {}) {
  const Transport = recording ? RecordingTransport : StdioClientTransport;
  const transport = new Transport({ command: server, args: [], env: on.env, stderr: 'pipe' });
  const stderr = { text: '' };
  transport.stderr.on('data', (chunk) => { stderr.text += chunk; });
  const client = new Client(CLIENT_INFO, { versionNegotiation: { mode } });
  const connection = {
    client,
    transport,
    stderr,
    close: () => client.close(),
  };
  connections.push(connection);
  await client.connect(transport);
  return connection;
}

async function close({ client, stderr }) {
  await client.close();
  assert.equal(stderr.text, '', 'the server wrote to stderr');
}

async function call(client, tool, args, options = {}, meta = undefined) {
  const result = await client.callTool({ name: tool, arguments: args, ...(meta && { _meta: meta }) }, options);
  record(tool, result);
  return result;
}

// The endpoint identity a Tasks session scopes its task references by: the
// server program and the state it is configured with.
const endpointOf = (on) => createTaskSessionEndpointId('halvo-cua-mcp', { command: server, state: on.info.state });

// A pinned connection with a Tasks session over it.
async function taskSession(on = emulator) {
  const connection = await connect({ pin: MODERN }, { recording: true, on });
  const errors = [];
  const session = createTaskSessionFromClient(connection.client, {
    endpointId: await endpointOf(on),
    rawDispatch: rawDispatcher(connection.transport),
    v2RequestFraming: {
      protocolVersion: connection.client.getNegotiatedProtocolVersion(),
      clientInfo: CLIENT_INFO,
      clientCapabilities: {},
    },
    onError: (e) => errors.push(e),
  });
  assert.equal(session.capabilities.execution, true, 'the server offers no Tasks extension');
  const closeClient = connection.close;
  connection.close = async () => {
    await session.close();
    await closeClient();
  };
  return { ...connection, session, errors };
}

const asTask = { task: { preference: 'require' } };

test('pinned to 2026-07-28: no handshake, every request carries its version, tools, devices and a run', async () => {
  const connection = await connect({ pin: MODERN }, { recording: true });
  const { client, transport } = connection;
  assert.equal(client.getProtocolEra(), 'modern');
  assert.equal(client.getNegotiatedProtocolVersion(), MODERN);

  const first = await client.listTools();
  const again = await client.listTools(undefined, { cacheMode: 'bypass' });
  assert.deepEqual(first.tools.map((t) => t.name).sort(), TOOLS);
  assert.deepEqual(again.tools.map((t) => t.name), first.tools.map((t) => t.name));

  const devices = await call(client, 'list_devices', {});
  assert.equal(devices.isError, false);
  assert.equal(devices.structuredContent.devices[0].deviceId, 'emulator-device-1');
  // The client checked that against the advertised outputSchema; a stricter
  // schema of its own shows the check is made on this connection.
  const listed = first.tools.find((t) => t.name === 'list_devices');
  const stricter = { ...listed, outputSchema: { ...listed.outputSchema, required: ['noSuchField'] } };
  await assert.rejects(client.callTool({ name: 'list_devices', arguments: {} }, { toolDefinition: stricter }),
    (e) => e instanceof ProtocolError && /Structured content does not match/.test(e.message));
  const receivedBefore = transport.received();
  assert.ok(!receivedBefore.some((m) => m.method === 'notifications/message'), 'a log message nobody asked for');

  const logged = [];
  client.setNotificationHandler('notifications/message', (n) => { logged.push(n.params); });
  const progress = [];
  const run = await call(client, 'run_task', { goal: 'Open the calculator and add 2 and 2' },
    { onprogress: (p) => progress.push(p) }, { [LOG_LEVEL]: 'info' });
  assert.equal(run.isError, false);
  assert.equal(run.structuredContent.ok, true);
  assert.equal(run.structuredContent.status, 'completed');
  assert.deepEqual(JSON.parse(run.content[0].text), run.structuredContent);
  const created = progress.map((p) => /^task created: (\S+) \(history (\S+)\)/.exec(p.message ?? '')).find(Boolean);
  assert.ok(created, JSON.stringify(progress));
  assert.equal(run.structuredContent.taskId, created[1]);
  assert.equal(run.structuredContent.historyId, created[2]);
  const values = progress.map((p) => p.progress);
  assert.ok(values.length >= 3, JSON.stringify(progress));
  values.slice(1).forEach((v, i) => assert.ok(v > values[i], 'progress increases'));
  assert.ok(logged.length >= progress.length, `${logged.length} log messages, ${progress.length} progress notifications`);
  assert.equal(logged[0].data.type, 'task_created');
  assert.equal(logged.at(-1).data.status, 'completed');

  // The lines themselves: a discover, never an initialize; the version and
  // capabilities on every request; resultType and the server's identity on
  // every result; cache hints on each tools/list, both of which were sent.
  const sent = transport.sent;
  assert.equal(sent[0].method, 'server/discover');
  assert.ok(!sent.some((m) => m.method === 'initialize' || m.method === 'notifications/initialized'),
    sent.map((m) => m.method).join(' '));
  for (const m of sent.filter((m) => 'id' in m)) {
    assert.equal(m.params?._meta?.[PROTOCOL_VERSION], MODERN, JSON.stringify(m));
    assert.equal(typeof m.params._meta[CLIENT_CAPABILITIES], 'object', JSON.stringify(m));
  }
  const listIds = sent.filter((m) => m.method === 'tools/list').map((m) => m.id);
  assert.equal(listIds.length, 2);
  const results = transport.received().filter((m) => 'result' in m);
  assert.equal(results.length, sent.filter((m) => 'id' in m).length);
  for (const m of results) {
    assert.equal(m.result.resultType, 'complete', JSON.stringify(m));
    assert.equal(typeof m.result._meta?.[SERVER_INFO]?.name, 'string', JSON.stringify(m));
  }
  for (const m of results.filter((r) => listIds.includes(r.id))) {
    assert.ok(Number.isInteger(m.result.ttlMs) && m.result.ttlMs >= 0, JSON.stringify(m.result.ttlMs));
    assert.ok(['public', 'private'].includes(m.result.cacheScope), m.result.cacheScope);
  }
  await close(connection);
});

test('auto negotiation probes with server/discover and stays at 2026-07-28', async () => {
  const connection = await connect('auto');
  const { client } = connection;
  assert.equal(client.getProtocolEra(), 'modern');
  assert.equal(client.getNegotiatedProtocolVersion(), MODERN);
  const discovered = client.getDiscoverResult();
  assert.deepEqual(discovered.supportedVersions, [MODERN, '2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05']);
  assert.deepEqual(discovered.capabilities.extensions, { [TASKS]: {} });
  assert.ok(discovered.instructions, 'no instructions');
  assert.equal(client.getServerVersion().name, 'halvo-cua-mcp');
  const status = await call(client, 'get_status', {});
  assert.equal(status.structuredContent.ok, true);
  assert.equal(status.structuredContent.tokenAvailable, true);
  await close(connection);
});

test('legacy mode: the initialize handshake, then calls as before', async () => {
  const connection = await connect('legacy', { recording: true });
  const { client, transport } = connection;
  assert.deepEqual(transport.sent.slice(0, 2).map((m) => m.method), ['initialize', 'notifications/initialized']);
  assert.equal(client.getProtocolEra(), 'legacy');
  assert.equal(client.getNegotiatedProtocolVersion(), transport.sent[0].params.protocolVersion);
  assert.notEqual(client.getNegotiatedProtocolVersion(), MODERN);
  await client.listTools();
  const devices = await call(client, 'list_devices', {});
  assert.equal(devices.structuredContent.ok, true);
  assert.ok(!transport.sent.some((m) => m.method === 'server/discover' || m.params?._meta?.[PROTOCOL_VERSION]),
    'a legacy session sent modern traffic');
  await close(connection);
});

test('a task-backed run_task runs to its end through the Tasks session', async () => {
  const connection = await taskSession();
  const { session, transport } = connection;
  const execution = await session.callTool('run_task', { goal: 'Open the calculator', mode: 'ultra' }, asTask);
  assert.equal(execution.kind, 'task');
  const views = [];
  const { outcome, lastTask } = await execution.settle({ onEvent: (e) => { if (e.type === 'task') views.push(e.task); } });
  assert.equal(outcome.status, 'completed', outcome.error?.message);
  record('run_task', outcome.result);
  assert.equal(outcome.result.isError, false);
  assert.equal(outcome.result.structuredContent.ok, true);
  assert.equal(outcome.result.structuredContent.status, 'completed');
  assert.deepEqual(JSON.parse(outcome.result.content[0].text), outcome.result.structuredContent);
  assert.equal(lastTask.status, 'completed');
  assert.equal(lastTask.taskId, execution.handle.taskId);
  // The call answered with the task, and then the task answered tasks/get.
  const sent = transport.sent.filter((m) => String(m.id).startsWith('ext-tasks-'));
  assert.equal(sent[0].method, 'tools/call');
  assert.deepEqual(sent[0].params._meta[CLIENT_CAPABILITIES].extensions, { [TASKS]: {} });
  const answers = new Map(transport.received().filter((m) => 'id' in m).map((m) => [m.id, m]));
  const createdAnswer = answers.get(sent[0].id).result;
  assert.equal(createdAnswer.resultType, 'task');
  assert.equal(createdAnswer.status, 'working');
  assert.equal(createdAnswer.taskId, execution.handle.taskId);
  for (const m of sent.slice(1)) {
    assert.equal(m.method, 'tasks/get');
    assert.equal(answers.get(m.id).result.resultType, 'complete');
  }
  assert.deepEqual(connection.errors, []);
  await close(connection);
});

// Waits until the server says the task is confirming, where a task of mode
// process waits for a confirmation nobody sends.
const untilConfirming = (controller) => waitFor(
  async () => /confirming/.test((await controller.snapshot()).statusMessage ?? ''), 'confirming', { everyMs: 100 });

test('tasks/cancel through the Tasks session stops the task on the service', async () => {
  const connection = await taskSession();
  const { session } = connection;
  const stopsBefore = emulator.stopsSent().length;
  const execution = await session.callTool('run_task', { goal: 'cancel me', mode: 'process' }, asTask);
  const controller = session.task(execution.handle.taskId);
  await untilConfirming(controller);
  await controller.update({});
  await session.cancelTask(execution.handle.taskId);
  assert.equal((await execution.settle()).outcome.status, 'cancelled');
  assert.equal((await controller.result()).status, 'cancelled');
  const stops = emulator.stopsSent().slice(stopsBefore);
  assert.equal(stops.length, 1, JSON.stringify(stops));
  const statuses = emulator.statusesOfTask(stops[0].payload.task_id);
  assert.ok(statuses.includes('confirming'), statuses.join(' '));
  assert.equal(statuses.at(-1), 'stopped');
  assert.deepEqual(connection.errors, []);
  await close(connection);
});

test('a task handle outlives its server: a fresh process follows it to its end', async () => {
  // This service leaves confirming by itself after a while, so that the task
  // ends with no process driving it.
  const service = await startEmulator({ task: { auto_confirm_ms: 1000 } });
  try {
    const first = await taskSession(service);
    const execution = await first.session.callTool('run_task', { goal: 'outlive me', mode: 'process' }, asTask);
    await untilConfirming(first.session.task(execution.handle.taskId));
    let reference;
    await execution.handoff((r) => { reference = structuredClone(r); });
    process.kill(first.transport.pid, 'SIGKILL');
    await first.close();

    const second = await taskSession(service);
    const resumed = await second.session.resumeTask(reference);
    const { outcome } = await resumed.settle();
    assert.equal(outcome.status, 'completed', outcome.error?.message);
    record('run_task', outcome.result);
    assert.equal(outcome.result.isError, false);
    assert.equal(outcome.result.structuredContent.ok, true);
    assert.equal(outcome.result.structuredContent.status, 'completed');
    assert.equal(service.lastStatusOf(outcome.result.structuredContent.historyId), 'completed');
    assert.equal(service.tasksCreated(), 1, 'the fresh process made a task of its own');
    assert.deepEqual(service.stopsSent(), []);
    assert.deepEqual(second.errors, []);
    await close(second);
  } finally {
    await service.stop();
  }
});
