// What the MCP client test files share: the emulator they run the server
// against, its log, the output corpus that tool results are left in, and the
// v2 client's transport that keeps the conversation and the request path a
// Tasks session needs.

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, renameSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

export const server = process.env.HALVO_CUA_MCP;
const emulatorProgram = process.env.HALVO_EMULATOR;
assert.ok(server && emulatorProgram, 'HALVO_CUA_MCP and HALVO_EMULATOR must name the programs');

// Starts `halvo-cua-mcp --listen 127.0.0.1:0` with `args` more, in `env` (the
// emulator's): its listening URL once it prints it, the child, what it wrote
// to stderr and its request log lines as they come.
export async function startHttpServer(env, args = []) {
  const child = spawn(server, ['--listen', '127.0.0.1:0', ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const stderr = { text: '' };
  child.stderr.on('data', (chunk) => { stderr.text += chunk; });
  const lines = [];
  const reader = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    reader.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the server exited with ${code}`)));
  });
  reader.on('line', (l) => lines.push(JSON.parse(l)));
  return { url: JSON.parse(first).listening, child, stderr, lines };
}

// Ends a server startHttpServer started: SIGTERM, exit status 0, nothing on
// stderr.
export async function stopHttpServer(listening) {
  if (listening.child.exitCode === null) {
    const exited = new Promise((resolve) => listening.child.once('exit', resolve));
    listening.child.kill('SIGTERM');
    assert.equal(await exited, 0);
  }
  assert.equal(listening.stderr.text, '', 'the server wrote to stderr');
}

// Starts the emulator over TLS in a fresh folder, with a state file for the
// server, a log, and the given scenario (an object) when there is one.
export async function startEmulator(scenario) {
  const dir = mkdtempSync(join(tmpdir(), 'halvo-mcp-sdk-'));
  const args = ['--tls', '--ca-file', join(dir, 'ca.pem'), '--write-state', join(dir, 'Halvo', 'user_info_v4.json'),
    '--log', join(dir, 'log.jsonl')];
  if (scenario) {
    writeFileSync(join(dir, 'scenario.json'), JSON.stringify(scenario));
    args.push('--scenario', join(dir, 'scenario.json'));
  }
  const child = spawn(emulatorProgram, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  let info;
  try {
    info = JSON.parse(await new Promise((resolve, reject) => {
      lines.once('line', resolve);
      child.once('exit', (code) => reject(new Error(`the emulator exited with ${code}`)));
    }));
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    throw e;
  }

  const log = () => readFileSync(info.log, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  return {
    info,
    // The environment the server needs to reach this emulator.
    env: { ...process.env, SSL_CERT_FILE: info.ca, HALVO_STATE_FILE: info.state },
    log,
    stopsSentFor: (taskId) => log().filter((e) => e.event === 'ws_recv' && /"type":"STOP_TASK"/.test(e.text ?? '') &&
      e.text.includes(taskId)),
    // Every STOP_TASK message the service received, parsed.
    stopsSent: () => log().filter((e) => e.event === 'ws_recv' && /"type":"STOP_TASK"/.test(e.text ?? ''))
      .map((e) => JSON.parse(e.text)),
    lastStatusOf: (historyId) => log().filter((e) => e.event === 'task_status' && e.history_id === historyId).at(-1)?.status,
    statusesOfTask: (taskId) => log().filter((e) => e.event === 'task_status' && e.task_id === taskId).map((e) => e.status),
    tasksCreated: () => log().filter((e) => e.event === 'http_request' && e.method === 'POST' &&
      e.target === '/api/v1/tasks/meta').length,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

let recorded = 0;
// Leaves a tool result in the output corpus, as the C++ end-to-end tests do.
export function record(tag, tool, result) {
  const folder = process.env.HALVO_OUTPUT_CORPUS;
  if (!folder) return;
  const stem = join(folder, `${process.pid}-${tag}-${recorded++}`);
  writeFileSync(`${stem}.tmp`, JSON.stringify({ tool, result }));
  renameSync(`${stem}.tmp`, `${stem}.mcp`);
}

// Polls `check` (sync or async) every `everyMs` until it gives a truthy
// value, which it returns; fails after `ms`.
export async function waitFor(check, what, { everyMs = 25, ms = 10000 } = {}) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}

// The stdio transport, keeping every line it writes and reads (and, with
// HALVO_MCP_TRACE set, showing them on stderr). Being a subclass, the client
// probes for the protocol era on it in place, not on a sibling process as it
// does with the plain transport: the lines are the whole conversation with
// one server process.
const trace = process.env.HALVO_MCP_TRACE ? (text) => process.stderr.write(text) : () => {};
export class RecordingTransport extends StdioClientTransport {
  sent = [];
  #read = '';

  start() {
    const started = super.start();
    this._process.stdout.on('data', (chunk) => {
      this.#read += chunk;
      trace(String(chunk).replace(/^(?=.)/gm, '<< '));
    });
    return started;
  }

  send(message) {
    this.sent.push(structuredClone(message));
    trace(`>> ${JSON.stringify(message)}\n`);
    return super.send(message);
  }

  received() {
    return this.#read.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
  }
}

// The request path a Tasks session needs beside the client: the session's
// tools/call and tasks/* requests go out under ids of their own and their
// answers are taken off the transport before the client sees them (the
// client would decode away what the session reads, resultType first of all).
export function rawDispatcher(transport) {
  const pending = new Map();
  let next = 0;
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    const waiter = typeof message?.id === 'string' && !('method' in message) ? pending.get(message.id) : undefined;
    if (!waiter) return deliver?.(message, extra);
    pending.delete(message.id);
    waiter.resolve('error' in message ? { kind: 'error', error: message.error } : { kind: 'result', result: message.result });
  };
  const closed = transport.onclose;
  transport.onclose = () => {
    for (const waiter of pending.values()) waiter.reject(new Error('the server closed the connection'));
    pending.clear();
    closed?.();
  };
  return (request, { signal, context } = {}) => new Promise((resolve, reject) => {
    const id = `ext-tasks-${++next}`;
    const done = (settle) => (value) => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', abort);
      pending.delete(id);
      settle(value);
    };
    const abort = () => done(reject)(signal.reason);
    const timer = setTimeout(() => done(reject)(new Error(`no answer to ${request.method}`)),
      context?.requestTimeoutMs ?? 30000);
    if (signal?.aborted) return abort();
    signal?.addEventListener('abort', abort, { once: true });
    pending.set(id, { resolve: done(resolve), reject: done(reject) });
    transport.send({ jsonrpc: '2.0', id, method: request.method, params: request.params }).catch(done(reject));
  });
}
