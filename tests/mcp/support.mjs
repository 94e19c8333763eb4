// What the MCP client test files share: the emulator they run the server
// against, its log, and the output corpus that tool results are left in.

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, renameSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

export const server = process.env.HALVO_CUA_MCP;
const emulatorProgram = process.env.HALVO_EMULATOR;
assert.ok(server && emulatorProgram, 'HALVO_CUA_MCP and HALVO_EMULATOR must name the programs');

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
