// halvo-cua-mcp --listen with --tls-cert and --tls-key through the official
// v2 client's Streamable HTTP transport, pinned to 2026-07-28: the client
// trusts only Node's roots plus a throw-away CA made here, which signs the
// server's certificate for 127.0.0.1. Node reads NODE_EXTRA_CA_CERTS when it
// starts, so this file makes the CA, then runs its own tests in a node that
// has it.
//
//   HALVO_CUA_MCP=<halvo-cua-mcp> HALVO_EMULATOR=<halvo-cua-emulator> node --test https_client.test.mjs

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';

import { startEmulator, startHttpServer, stopHttpServer } from './support.mjs';

const MODERN = '2026-07-28';
const TOOLS = ['get_status', 'list_devices', 'run_task', 'stop_task', 'watch_task'];
const tlsDir = process.env.HALVO_TEST_TLS_DIR;

// A CA and a server certificate for 127.0.0.1 it signs, in a fresh folder.
function makeCertificates() {
  const dir = mkdtempSync(join(tmpdir(), 'halvo-mcp-https-'));
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '1', '-subj', '/CN=halvo test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  openssl('req', ...ec, '-keyout', 'key.pem', '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '1',
    '-extfile', 'ext.cnf', '-out', 'cert.pem');
  return dir;
}

if (!tlsDir) {
  test('the v2 client over https, in a node that trusts the test CA', () => {
    const dir = makeCertificates();
    try {
      // Run as a script, not under this test runner, which would skip it.
      const env = { ...process.env, NODE_EXTRA_CA_CERTS: join(dir, 'ca.pem'), HALVO_TEST_TLS_DIR: dir };
      delete env.NODE_TEST_CONTEXT;
      const child = spawnSync(process.execPath, [fileURLToPath(import.meta.url)], {
        env,
        stdio: 'inherit',
        timeout: 240000,
      });
      assert.equal(child.status, 0, 'the tests over https failed (above)');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
} else {
  let emulator;
  let listening;

  before(async () => {
    emulator = await startEmulator();
    listening = await startHttpServer(emulator.env,
      ['--tls-cert', join(tlsDir, 'cert.pem'), '--tls-key', join(tlsDir, 'key.pem')]);
  });

  after(async () => {
    try {
      assert.ok(listening, 'the server did not start');
      await stopHttpServer(listening);
    } finally {
      await emulator?.stop();
    }
  });

  test('pinned to 2026-07-28 over https: tools and a run with progress to its end', async () => {
    assert.match(listening.url, /^https:\/\/127\.0\.0\.1:\d+\/mcp$/);
    const client = new Client({ name: 'halvo-https-test', version: '1.0.0' },
      { versionNegotiation: { mode: { pin: MODERN } } });
    await client.connect(new StreamableHTTPClientTransport(new URL(listening.url)));
    assert.equal(client.getProtocolEra(), 'modern');
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), TOOLS);
    const progress = [];
    const run = await client.callTool({ name: 'run_task', arguments: { goal: 'Open the calculator and add 2 and 2' } },
      { onprogress: (p) => progress.push(p) });
    assert.equal(run.isError, false);
    assert.equal(run.structuredContent.status, 'completed');
    assert.ok(progress.length > 0);
    await client.close();
  });
}
