// halvo-cua-mcp through the official MCP TypeScript SDK, a client nobody
// here wrote: it validates every message against the protocol's schemas and
// each structuredContent against the outputSchema the server advertised.
// The server runs against the emulator over TLS.
//
//   HALVO_CUA_MCP=<halvo-cua-mcp> HALVO_EMULATOR=<halvo-cua-emulator> node --test sdk_client.test.mjs
//
// With HALVO_OUTPUT_CORPUS set, every tool result is left there for the
// output schema check (tests/schema/validate_outputs.py).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LoggingMessageNotificationSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

import { server, startEmulator, record as recordIn } from './support.mjs';

let emulator;

before(async () => {
  emulator = await startEmulator();
});

// Every session a test opened; one that failed midway is closed here, so
// that no server is left holding the test process open.
const sessions = [];

after(async () => {
  await Promise.allSettled(sessions.map((s) => s.client.close()));
  await emulator?.stop();
});

const record = (tool, result) => recordIn('sdk', tool, result);

// A connected client, and the server's stderr as it grows.
async function connect() {
  const transport = new StdioClientTransport({
    command: server,
    args: [],
    env: emulator.env,
    stderr: 'pipe',
  });
  const stderr = { text: '' };
  transport.stderr.on('data', (chunk) => { stderr.text += chunk; });
  const client = new Client({ name: 'halvo-sdk-test', version: '1.0.0' });
  await client.connect(transport);
  // The client validates structuredContent only with the schemas it has listed.
  await client.listTools();
  const session = { client, stderr };
  sessions.push(session);
  return session;
}

async function call(client, tool, args, options = {}) {
  const result = await client.callTool({ name: tool, arguments: args }, undefined, options);
  record(tool, result);
  return result;
}

// Calls run_task. `created` resolves with the ids once the task_created
// progress has named the task, `confirming` once the task has reached that
// status (where a task of mode process stays).
function startRun(client, args, options = {}) {
  let created, confirming, ids;
  const createdNow = new Promise((resolve) => { created = resolve; });
  const confirmingNow = new Promise((resolve) => { confirming = resolve; });
  const progress = [];
  const done = call(client, 'run_task', args, {
    ...options,
    onprogress: (p) => {
      progress.push(p);
      const m = /^task created: (\S+) \(history (\S+)\)/.exec(p.message ?? '');
      if (m) {
        ids = { taskId: m[1], historyId: m[2] };
        created(ids);
      }
      if (ids && p.message === `${ids.taskId}: confirming`) confirming(ids);
    },
  });
  return { done, created: createdNow, confirming: confirmingNow, progress };
}

const stopsSentFor = (taskId) => emulator.stopsSentFor(taskId);
const lastStatusOf = (historyId) => emulator.lastStatusOf(historyId);

async function close({ client, stderr }) {
  await client.close();
  assert.equal(stderr.text, '', 'the server wrote to stderr');
}

test('lists the five tools with their schemas and hints', async () => {
  const session = await connect();
  const { tools } = await session.client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), ['get_status', 'list_devices', 'run_task', 'stop_task', 'watch_task']);
  for (const t of tools) {
    assert.ok(t.title && t.description, t.name);
    assert.equal(t.inputSchema.type, 'object');
    assert.equal(t.inputSchema.additionalProperties, false, t.name);
    for (const [name, p] of Object.entries(t.inputSchema.properties ?? {})) assert.ok(p.description, `${t.name}.${name}`);
    assert.equal(t.outputSchema.type, 'object');
    assert.ok(!JSON.stringify(t.outputSchema).includes('.schema.json'), `${t.name}: a $ref leaves the schema`);
    for (const hint of ['readOnlyHint', 'destructiveHint', 'idempotentHint', 'openWorldHint']) {
      assert.equal(typeof t.annotations[hint], 'boolean', `${t.name}.${hint}`);
    }
  }
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  assert.deepEqual(byName.run_task.inputSchema.required, ['goal']);
  assert.equal(byName.run_task.annotations.readOnlyHint, false);
  assert.equal(byName.watch_task.annotations.readOnlyHint, true);
  assert.equal(byName.list_devices.annotations.destructiveHint, false);
  // The SDK's own validator compiled each advertised schema, and they bind.
  const runValidator = session.client.getToolOutputValidator('run_task');
  assert.equal(runValidator({ ok: true, status: 'completed' }).valid, true);
  assert.equal(runValidator({ ok: true, status: 'completed', token: 'x' }).valid, false);
  assert.equal(runValidator({ ok: false }).valid, false, 'a failure without its error passes');
  assert.equal(session.client.getToolOutputValidator('list_devices')({ ok: true, devices: [{ deviceId: 'd', deviceName: '', isOnline: true }] }).valid,
    false, 'an empty text passes: the inlined definitions do not bind');
  const status = await call(session.client, 'get_status', {});
  assert.equal(status.structuredContent.ok, true);
  assert.equal(status.structuredContent.tokenAvailable, true);
  const devices = await call(session.client, 'list_devices', {});
  assert.equal(devices.structuredContent.devices[0].deviceId, 'emulator-device-1');
  await close(session);
});

test('runs a task to completion with progress and typed log messages', async () => {
  const session = await connect();
  const logged = [];
  session.client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => { logged.push(n.params); });
  await session.client.setLoggingLevel('info');
  const run = startRun(session.client, { goal: 'Open the calculator and add 2 and 2' });
  const ids = await run.created;
  const result = await run.done;
  assert.equal(result.isError, false);
  assert.equal(result.structuredContent.ok, true);
  assert.equal(result.structuredContent.status, 'completed');
  assert.equal(result.structuredContent.taskId, ids.taskId);
  assert.equal(result.structuredContent.historyId, ids.historyId);
  assert.ok(result.structuredContent.planUpdate, 'mode ultra keeps the plan');
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  const values = run.progress.map((p) => p.progress);
  assert.ok(values.length >= 3, `progress: ${JSON.stringify(run.progress)}`);
  values.slice(1).forEach((v, i) => assert.ok(v > values[i], 'progress increases'));
  assert.equal(run.progress[1].message, `${ids.taskId}: planning`, JSON.stringify(run.progress));
  assert.ok(run.progress.some((p) => p.message === `${ids.taskId}: plan received`), JSON.stringify(run.progress));
  // Every progress event also came whole as a log message, up to the last,
  // the completion. (The SDK hands a progress notification to its handler a
  // moment late, and drops it when the answer that follows it on the same
  // read has already ended the call: the last one may be missing above.)
  assert.ok(logged.length === run.progress.length || logged.length === run.progress.length + 1,
    `${logged.length} log messages, ${run.progress.length} progress notifications`);
  assert.equal(logged.at(-1).data.type, 'history_status');
  assert.equal(logged.at(-1).data.status, 'completed');
  for (const m of logged) {
    assert.equal(m.level, 'info');
    assert.equal(m.logger, 'halvo-cua');
  }
  assert.equal(logged[0].data.type, 'task_created');
  assert.equal(logged[0].data.historyId, ids.historyId);
  await close(session);
});

test('runs three tasks and a watch at once, answering pings meanwhile', async () => {
  const session = await connect();
  const first = startRun(session.client, { goal: 'task one', mode: 'process', timeout: '4s' });
  const { historyId } = await first.created;
  const others = [2, 3].map((n) => startRun(session.client, { goal: `task ${n}`, mode: 'process', timeout: '4s' }));
  const watch = call(session.client, 'watch_task', { history_id: historyId, timeout: '3s' });
  const settled = [];
  for (const p of [first.done, ...others.map((o) => o.done), watch]) p.then(() => settled.push(p), () => settled.push(p));
  await session.client.ping();
  assert.equal(settled.length, 0, 'a call ended before the ping was answered');
  const runs = await Promise.all([first.done, ...others.map((o) => o.done)]);
  const watched = await watch;
  for (const r of runs) {
    assert.equal(r.structuredContent.timedOut, true);
    assert.equal(r.structuredContent.status, 'confirming');
    assert.equal(r.isError, true);
  }
  assert.equal(new Set(runs.map((r) => r.structuredContent.taskId)).size, 3);
  assert.equal(watched.structuredContent.historyId, historyId);
  assert.equal(watched.structuredContent.timedOut, true);
  await close(session);
});

test('a run cancelled through the abort signal leaves its task running', async () => {
  const session = await connect();
  const controller = new AbortController();
  const run = startRun(session.client, { goal: 'cancel me', mode: 'process', timeout: '2m' },
    { signal: controller.signal });
  const { taskId, historyId } = await run.confirming;
  controller.abort('changed my mind');
  await assert.rejects(run.done);
  await session.client.ping();
  const watched = await call(session.client, 'watch_task', { history_id: historyId, timeout: '1s' });
  assert.equal(watched.structuredContent.status, 'confirming');
  assert.equal(lastStatusOf(historyId), 'confirming');
  assert.deepEqual(stopsSentFor(taskId), []);
  await close(session);
});

test('stops a task that a run follows', async () => {
  const session = await connect();
  const run = startRun(session.client, { goal: 'stop me', mode: 'process', timeout: '2m' });
  const { taskId, historyId } = await run.confirming;
  const stopped = await call(session.client, 'stop_task', { history_id: historyId });
  assert.equal(stopped.isError, false);
  assert.equal(stopped.structuredContent.ok, true);
  assert.equal(stopped.structuredContent.status, 'stopped');
  assert.equal(stopped.structuredContent.taskId, taskId);
  const ended = await run.done;
  assert.equal(ended.structuredContent.status, 'stopped');
  assert.equal(ended.isError, true);
  assert.equal(lastStatusOf(historyId), 'stopped');
  await close(session);
});

test('bad arguments are tool errors; an unknown tool is a protocol error', async () => {
  const session = await connect();
  const bad = await call(session.client, 'run_task', { goal: 'g', mode: 'fast' });
  assert.equal(bad.isError, true);
  assert.deepEqual(bad.structuredContent,
    { ok: false, goal: 'g', error: 'mode must be one of: quick, execute, process, ultra' });
  const duration = await call(session.client, 'watch_task', { history_id: 'history-1', timeout: 'soon' });
  assert.equal(duration.structuredContent.error, 'invalid value "soon" for flag -timeout: parse error');
  await assert.rejects(session.client.callTool({ name: 'format_disk', arguments: {} }),
    (e) => e instanceof McpError && e.code === -32602);
  await close(session);
});
