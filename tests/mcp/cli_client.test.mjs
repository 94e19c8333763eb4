// halvo-cua-mcp --listen through the official MCP Inspector's CLI, a client
// nobody here wrote, over Streamable HTTP with the bearer token a remote host
// sends as a static header: tools/list, list_devices and run_task to its end,
// in the legacy era and at 2026-07-28. The CLI needs Node.js 22 or later, so
// it runs under the node that tests/mcp/inspector pins (npm's `node` package),
// whatever node runs this file. Every CLI run is one process started without
// a shell, printing one JSON object; the server runs against the emulator.
//
//   HALVO_CUA_MCP=<halvo-cua-mcp> HALVO_EMULATOR=<halvo-cua-emulator> node --test cli_client.test.mjs

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startEmulator, startHttpServer, stopHttpServer, record as recordIn, waitFor } from './support.mjs';

const TOOLS = ['get_status', 'list_devices', 'run_task', 'stop_task', 'watch_task'];
const TOKEN = 'hcua-inspector-node-9d41a7c2';

// The installed packages' own bin entries: npm's node package and the Inspector's launcher.
const modules = join(dirname(fileURLToPath(import.meta.url)), 'inspector', 'node_modules');
function binOf(pkg, name) {
  const manifest = join(modules, pkg, 'package.json');
  assert.ok(existsSync(manifest),
    `no ${pkg} in tests/mcp/inspector/node_modules (scripts/install-deps runs npm ci there)`);
  const { bin } = JSON.parse(readFileSync(manifest, 'utf8'));
  const path = join(modules, pkg, typeof bin === 'string' ? bin : bin[name]);
  assert.ok(existsSync(path), `${pkg} has no ${path}: its install script did not run`);
  return path;
}

let node22;
let cli;
let emulator;
let listening;  // { url, child, stderr, lines }
const dir = mkdtempSync(join(tmpdir(), 'halvo-mcp-inspector-'));
const home = join(dir, 'home');

before(async () => {
  node22 = binOf('node', 'node');
  cli = binOf('@modelcontextprotocol/inspector', 'mcp-inspector');
  const version = execFileSync(node22, ['--version'], { encoding: 'utf8' }).trim();
  assert.ok(Number(/^v(\d+)\./.exec(version)?.[1]) >= 22, `the pinned node is ${version}, the Inspector needs 22`);

  emulator = await startEmulator();
  const tokenFile = join(dir, 'token');
  writeFileSync(tokenFile, `${TOKEN}\n`, { mode: 0o600 });
  mkdirSync(home);
  listening = await startHttpServer(emulator.env, ['--auth-token-file', tokenFile]);
});

after(async () => {
  try {
    if (!listening) return;  // before() failed, and said why
    await stopHttpServer(listening);
    assert.ok(!JSON.stringify(listening.lines).includes(TOKEN));
  } finally {
    await emulator?.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

const record = (tool, result) => recordIn('inspector', tool, result);

// One run of the Inspector's CLI against the server, in the given era, with
// the given method arguments. Its home (catalog, client config, any stored
// secret) is this test's folder, never the real one. Resolves to its exit
// status, its stdout parsed when it exited 0, and its stderr.
function inspect(era, args, { token = TOKEN } = {}) {
  const argv = [cli, '--cli', '--transport', 'http', '--server-url', listening.url,
    '--header', `Authorization: Bearer ${token}`, '--stored-auth-only', '--protocol-era', era, '--format', 'json',
    ...args];
  const env = { PATH: process.env.PATH, HOME: home, NO_COLOR: '1' };
  return new Promise((resolve, reject) => {
    const child = spawn(node22, argv, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.once('error', reject);
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      if (signal) return reject(new Error(`the Inspector CLI was ended by ${signal}; stderr: ${stderr}`));
      if (code !== 0) return resolve({ code, stderr });
      try {
        resolve({ code, output: JSON.parse(stdout), stderr });
      } catch (e) {
        reject(new Error(`the Inspector CLI printed no JSON: ${e.message}: ${stdout}`));
      }
    });
  });
}

// The server's log lines from `from` on with an Mcp-Method header: only the
// 2026-07-28 era sends one.
const modernMethods = (from) => listening.lines.slice(from).map((l) => l.mcpMethod).filter(Boolean);

const ERAS = [
  { era: 'legacy', modern: false },
  { era: 'modern', modern: true },
  { era: 'auto', modern: true },
];

// First, so that every line the server logs meanwhile is this test's.
test('a wrong bearer in each era: one request, refused with 401, and the CLI reports it needs authorization', async () => {
  for (const { era } of ERAS.slice(0, 2)) {
    const from = listening.lines.length;
    const { code, stderr } = await inspect(era, ['--method', 'tools/list'], { token: 'not-the-token' });
    assert.notEqual(code, 0, era);
    // The CLI's error envelope: the server asked for authorization, which it
    // may not ask the user for here.
    assert.equal(JSON.parse(stderr).error.code, 'auth_required', `${era}: ${stderr}`);
    await waitFor(() => listening.lines.length > from, `${era}: the refused request's log line`);
    assert.deepEqual(listening.lines.slice(from).map((l) => l.status), [401], era);
  }
});

test('tools/list in each era: every tool, each with its input and output schema', async () => {
  const seen = [];
  for (const { era, modern } of ERAS) {
    const from = listening.lines.length;
    const { code, output, stderr } = await inspect(era, ['--method', 'tools/list']);
    assert.equal(code, 0, `${era}: ${stderr}`);
    const { tools } = output.result;
    assert.deepEqual(tools.map((t) => t.name).sort(), TOOLS, era);
    for (const tool of tools) {
      assert.equal(tool.inputSchema?.type, 'object', `${era}: ${tool.name}`);
      assert.equal(tool.outputSchema?.type, 'object', `${era}: ${tool.name}`);
      assert.equal(typeof tool.description, 'string', `${era}: ${tool.name}`);
    }
    assert.deepEqual(tools.find((t) => t.name === 'run_task').inputSchema.required, ['goal'], era);
    if (modern) await waitFor(() => modernMethods(from).includes('tools/list'), `${era}: a 2026-07-28 tools/list`);
    else assert.deepEqual(modernMethods(from), [], `${era}: the legacy era sent a 2026-07-28 request`);
    seen.push(tools);
  }
  // Both eras serve the same tools.
  for (const tools of seen.slice(1)) assert.deepEqual(tools, seen[0]);
});

test('tools/call list_devices in each era: the emulator\'s device', async () => {
  for (const { era } of ERAS.slice(0, 2)) {
    const { code, output, stderr } = await inspect(era, ['--method', 'tools/call', '--tool-name', 'list_devices']);
    assert.equal(code, 0, `${era}: ${stderr}`);
    record('list_devices', output.result);
    assert.equal(output.result.isError, false, era);
    const { devices } = output.result.structuredContent;
    assert.deepEqual(devices.map((d) => [d.deviceId, d.isOnline]), [['emulator-device-1', true]], era);
    assert.deepEqual(JSON.parse(output.result.content[0].text), output.result.structuredContent, era);
  }
});

// The CLI passes arguments as one JSON object or as key=value pairs typed by
// the tool's input schema; a case of each.
const RUNS = [
  { era: 'modern', args: ['--tool-args-json', JSON.stringify({ goal: 'Open the calculator', mode: 'ultra' })],
    goal: 'Open the calculator' },
  { era: 'legacy', args: ['--tool-arg', 'goal=  Add 2 and 2  ', 'mode=quick'], goal: 'Add 2 and 2' },
];

test('run_task to its end in each era, its arguments passed by the CLI', async () => {
  for (const { era, args, goal } of RUNS) {
    const created = emulator.tasksCreated();
    const { code, output, stderr } = await inspect(era, ['--method', 'tools/call', '--tool-name', 'run_task', ...args]);
    assert.equal(code, 0, `${era}: ${stderr}`);
    record('run_task', output.result);
    assert.equal(output.result.isError, false, `${era}: ${JSON.stringify(output.result)}`);
    const run = output.result.structuredContent;
    assert.equal(run.ok, true, era);
    assert.equal(run.status, 'completed', era);
    assert.equal(run.goal, goal, era);
    assert.equal(run.deviceId, 'emulator-device-1', era);
    // One task on the service, and it ended there as the result says.
    assert.equal(emulator.tasksCreated(), created + 1, era);
    assert.equal(emulator.statusesOfTask(run.taskId).at(-1), 'completed', era);
  }
});
