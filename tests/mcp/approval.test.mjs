// run_task with require_approval through the official clients: the plan is
// shown to the person in front of the host (an elicitation/create request of
// the server's own at 2025-11-25, an input_required answer in rounds at
// 2026-07-28, a task's input request through the Tasks extension), and only
// an approved plan is confirmed, exactly as shown; any other answer stops the
// task. Whatever the server says, the emulator's log shows what reached the
// service. The server runs against the emulator over TLS.
//
//   HALVO_CUA_MCP=<halvo-cua-mcp> HALVO_EMULATOR=<halvo-cua-emulator> node --test approval.test.mjs
//
// With HALVO_OUTPUT_CORPUS set, every tool result is left there for the
// output schema check (tests/schema/validate_outputs.py).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { Client as LegacyClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as LegacyTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { Client } from '@modelcontextprotocol/client';
import { createTaskSessionEndpointId, createTaskSessionFromClient } from '@modelcontextprotocol/ext-tasks/client';

import { server, startEmulator, record as recordIn, waitFor, RecordingTransport, rawDispatcher } from './support.mjs';

const MODERN = '2026-07-28';
const CLIENT_INFO = { name: 'halvo-approval-test', version: '1.0.0' };
const PLAN_META = 'halvo-cua/plan';

// A plan of the service's own, so that what is shown and confirmed is known
// to come from the service and not from a default anywhere.
const PLAN = [
  { step: 1, action: 'open the calculator' },
  { step: 2, action: 'type 2 + 2 and press enter' },
  { step: 3, action: 'read the result' },
];
const STEPS = '1. open the calculator\n2. type 2 + 2 and press enter\n3. read the result\n';

let emulator;

before(async () => {
  emulator = await startEmulator({ task: { plan: PLAN } });
});

// Every connection a test opened; one that failed midway is closed here, so
// that no server is left holding the test process open.
const connections = [];

after(async () => {
  await Promise.allSettled(connections.map((c) => c.close()));
  await emulator?.stop();
});

const record = (tool, result) => recordIn('approval', tool, result);
const confirmed = (on = emulator) => on.log().filter((e) => e.event === 'plan_confirmed');

// The elicitation a host was asked to show: the form with its one boolean,
// the plan alongside, and a message with the goal, device and steps.
function assertApprovalForm(params, goal) {
  assert.equal(params.mode ?? 'form', 'form');
  assert.deepEqual(params._meta?.[PLAN_META], PLAN, JSON.stringify(params));
  assert.ok(params.message.includes(`\nGoal (as the caller wrote it, not a step): "${goal}"\n`), params.message);
  assert.ok(params.message.includes('Device: emulator-device-1\n'), params.message);
  assert.ok(params.message.includes(STEPS), params.message);
  assert.equal(params.requestedSchema.type, 'object');
  assert.deepEqual(Object.keys(params.requestedSchema.properties), ['approve']);
  assert.equal(params.requestedSchema.properties.approve.type, 'boolean');
  assert.equal(params.requestedSchema.properties.approve.default, true);
}

// What the service saw of a task whose plan was shown as `shown`: approved,
// the plan confirmed exactly as shown, while the task was confirming, and
// never stopped; otherwise never confirmed and stopped.
function assertServiceSaw({ taskId, historyId }, shown, approved, on = emulator) {
  const confirms = confirmed(on).filter((e) => e.task_id === taskId);
  if (approved) {
    assert.ok(confirms.length >= 1, 'the approved plan was never confirmed');
    for (const c of confirms) {
      assert.deepEqual(c.plan, shown, 'the plan confirmed is not the plan shown');
      assert.equal(c.status, 'confirming');
    }
    assert.deepEqual(on.stopsSentFor(taskId), []);
    assert.equal(on.lastStatusOf(historyId), 'completed');
  } else {
    assert.deepEqual(confirms, [], 'a plan nobody approved was confirmed');
    assert.equal(on.stopsSentFor(taskId).length, 1, 'the task was not stopped once');
    assert.equal(on.lastStatusOf(historyId), 'stopped');
  }
}

// The record of a run whose plan was not approved.
// The person was asked once, before anything was confirmed, and the run
// ended as the answer says: completed with the shown plan confirmed, or
// stopped with no plan confirmed.
function assertAskedOnceThen(result, asked, goal, confirmsWhenAsked, confirmsBefore, c) {
  assert.equal(asked.length, 1, JSON.stringify(asked));
  assertApprovalForm(asked[0], goal);
  assert.equal(confirmsWhenAsked, confirmsBefore, 'a plan was confirmed before the person was asked');
  const ids = { taskId: result.structuredContent.taskId, historyId: result.structuredContent.historyId };
  assert.ok(ids.taskId && ids.historyId, JSON.stringify(result.structuredContent));
  assertServiceSaw(ids, asked[0]._meta[PLAN_META], c.approved);
  assertEndedAs(result, c);
}

// The run ended as the answer says: completed, or stopped with its reason.
function assertEndedAs(result, c) {
  if (c.approved) {
    assert.equal(result.isError, false, JSON.stringify(result.structuredContent));
    assert.equal(result.structuredContent.ok, true);
    assert.equal(result.structuredContent.status, 'completed');
  } else {
    assertStopped(result, c.error);
  }
}

function assertStopped(result, error) {
  assert.equal(result.isError, true);
  assert.equal(result.structuredContent.ok, false);
  assert.equal(result.structuredContent.status, 'stopped');
  assert.equal(result.structuredContent.error, error);
}

// --- 2025-11-25: the server asks the host while the call runs -------------

// A v1 SDK client on the emulator `on`; `answer`, when given, is its
// elicitation handler (and the capability is declared), called with the
// request.
async function connectLegacy(answer, on = emulator) {
  const transport = new LegacyTransport({ command: server, args: [], env: on.env, stderr: 'pipe' });
  const stderr = { text: '' };
  transport.stderr.on('data', (chunk) => { stderr.text += chunk; });
  const client = new LegacyClient(CLIENT_INFO, { capabilities: answer ? { elicitation: {} } : {} });
  if (answer) client.setRequestHandler(ElicitRequestSchema, (request) => answer(request));
  const connection = { client, stderr, close: () => client.close() };
  connections.push(connection);
  await client.connect(transport);
  await client.listTools();
  return connection;
}

// The answers a person may give, and what becomes of the run. `answer`
// returns the handler's result; `late` is answered only once the call has
// ended; `answer: null` is a host that declared no elicitation.
const legacyCases = [
  { name: 'approve', answer: () => ({ action: 'accept', content: { approve: true } }), approved: true },
  { name: 'accept without approving', answer: () => ({ action: 'accept', content: { approve: false } }),
    error: 'the plan was declined' },
  { name: 'decline', answer: () => ({ action: 'decline' }), error: 'the plan was declined' },
  { name: 'dismiss', answer: () => ({ action: 'cancel' }), error: 'the plan approval was dismissed' },
  { name: 'no answer in time', timeout: '6s', late: { action: 'accept', content: { approve: true } },
    error: 'no answer to the plan approval' },
  { name: 'a host that cannot ask', answer: null,
    error: 'require_approval needs a host that can show its user a form (form-mode elicitation), and this client declared none' },
];

for (const c of legacyCases) {
  test(`2025-11-25 elicitation: ${c.name}`, async () => {
    const goal = `approval ${c.name}`;
    const asked = [];
    let confirmsWhenAsked;
    let answerLate;
    const lateAnswer = new Promise((resolve) => { answerLate = resolve; });
    const canAsk = c.answer !== null;
    const connection = await connectLegacy(canAsk && ((request) => {
      asked.push(request.params);
      confirmsWhenAsked = confirmed().length;
      return c.late ? lateAnswer : c.answer();
    }));
    const confirmsBefore = confirmed().length;
    const tasksBefore = emulator.tasksCreated();
    const args = { goal, mode: 'process', require_approval: true, ...(c.timeout && { timeout: c.timeout }) };
    const result = await connection.client.callTool({ name: 'run_task', arguments: args });
    record('run_task', result);

    if (!canAsk) {
      assert.equal(result.isError, true);
      assert.equal(result.structuredContent.ok, false);
      assert.equal(result.structuredContent.error, c.error);
      assert.equal(emulator.tasksCreated(), tasksBefore, 'a task was created that nobody could approve');
      assert.equal(confirmed().length, confirmsBefore);
    } else {
      if (c.late) {
        // The approval comes after the run gave up: it confirms nothing.
        answerLate(c.late);
        await connection.client.ping();
      }
      assertAskedOnceThen(result, asked, goal, confirmsWhenAsked, confirmsBefore, c);
    }
    await connection.close();
    assert.equal(connection.stderr.text, '', 'the server wrote to stderr');
  });
}

// --- 2026-07-28: the call answers input_required and is called again ------

// A v2 client pinned to 2026-07-28 on the emulator `on`; `answer`, when
// given, is its elicitation handler (and the capability is declared): the
// client fulfils each input_required answer through it and calls again with
// the responses and the request state.
async function connectModern(answer, on = emulator) {
  const transport = new RecordingTransport({ command: server, args: [], env: on.env, stderr: 'pipe' });
  const stderr = { text: '' };
  transport.stderr.on('data', (chunk) => { stderr.text += chunk; });
  const client = new Client(CLIENT_INFO,
    { versionNegotiation: { mode: { pin: MODERN } }, capabilities: answer ? { elicitation: {} } : {} });
  if (answer) client.setRequestHandler('elicitation/create', (request) => answer(request));
  const connection = { client, transport, stderr, close: () => client.close() };
  connections.push(connection);
  await client.connect(transport);
  await client.listTools();
  return connection;
}

const modernCases = [
  { name: 'approve', answer: { action: 'accept', content: { approve: true } }, approved: true },
  { name: 'decline', answer: { action: 'decline' }, error: 'the plan was declined' },
  { name: 'a host that cannot ask', answer: null,
    error: 'require_approval needs a host that can show its user a form (form-mode elicitation), and this client declared none' },
];

for (const c of modernCases) {
  test(`2026-07-28 input_required in rounds: ${c.name}`, async () => {
    const goal = `rounds ${c.name}`;
    const asked = [];
    let confirmsWhenAsked;
    const connection = await connectModern(c.answer && ((request) => {
      asked.push(request.params);
      confirmsWhenAsked = confirmed().length;
      return c.answer;
    }));
    const confirmsBefore = confirmed().length;
    const tasksBefore = emulator.tasksCreated();
    const result = await connection.client.callTool(
      { name: 'run_task', arguments: { goal, mode: 'process', require_approval: true } });
    record('run_task', result);
    const { transport } = connection;
    const calls = transport.sent.filter((m) => m.method === 'tools/call');
    if (!c.answer) {
      assert.equal(result.isError, true);
      assert.equal(result.structuredContent.ok, false);
      assert.equal(result.structuredContent.error, c.error);
      assert.equal(emulator.tasksCreated(), tasksBefore, 'a task was created that nobody could approve');
      assert.equal(confirmed().length, confirmsBefore);
      assert.equal(calls.length, 1);
      assert.equal(calls[0].params._meta['io.modelcontextprotocol/clientCapabilities'].elicitation, undefined);
      await connection.close();
      assert.equal(connection.stderr.text, '', 'the server wrote to stderr');
      return;
    }
    assertAskedOnceThen(result, asked, goal, confirmsWhenAsked, confirmsBefore, c);

    // On the wire: the first round asked with one input request under the
    // plan's key and a state; the second brought the answer under that key
    // and the state as it was given, and was answered in full.
    assert.equal(calls.length, 2, JSON.stringify(calls));
    const answers = new Map(transport.received().filter((m) => 'id' in m).map((m) => [m.id, m]));
    const first = answers.get(calls[0].id).result;
    assert.equal(first.resultType, 'input_required', JSON.stringify(first));
    const keys = Object.keys(first.inputRequests);
    assert.equal(keys.length, 1, JSON.stringify(first.inputRequests));
    assert.match(keys[0], /^approve-plan-[A-Za-z0-9_-]+$/);
    assert.equal(first.inputRequests[keys[0]].method, 'elicitation/create');
    assert.deepEqual(first.inputRequests[keys[0]].params._meta[PLAN_META], PLAN);
    assert.equal(typeof first.requestState, 'string');
    assert.deepEqual(calls[1].params.arguments, calls[0].params.arguments);
    assert.equal(calls[1].params.requestState, first.requestState);
    assert.deepEqual(calls[1].params.inputResponses, { [keys[0]]: c.answer });
    assert.equal(answers.get(calls[1].id).result.resultType, 'complete');
    await connection.close();
    assert.equal(connection.stderr.text, '', 'the server wrote to stderr');
  });
}

// --- 2026-07-28 with the Tasks extension: the task asks through tasks/get --

// A pinned connection with a Tasks session over it that declares
// elicitation, `answer` as the session's handler of input requests.
async function taskSession(answer) {
  const transport = new RecordingTransport({ command: server, args: [], env: emulator.env, stderr: 'pipe' });
  const stderr = { text: '' };
  transport.stderr.on('data', (chunk) => { stderr.text += chunk; });
  const client = new Client(CLIENT_INFO, { versionNegotiation: { mode: { pin: MODERN } } });
  await client.connect(transport);
  const errors = [];
  const session = createTaskSessionFromClient(client, {
    endpointId: await createTaskSessionEndpointId('halvo-cua-mcp', { command: server, state: emulator.info.state }),
    rawDispatch: rawDispatcher(transport),
    v2RequestFraming: {
      protocolVersion: client.getNegotiatedProtocolVersion(),
      clientInfo: CLIENT_INFO,
      clientCapabilities: { elicitation: {} },
    },
    onInputRequest: (request, context) => answer(request, context),
    onError: (e) => errors.push(e),
  });
  assert.equal(session.capabilities.execution, true, 'the server offers no Tasks extension');
  const connection = {
    client,
    transport,
    stderr,
    session,
    errors,
    close: async () => {
      await session.close();
      await client.close();
    },
  };
  connections.push(connection);
  return connection;
}

const taskCases = [
  { name: 'approve', answer: { action: 'accept', content: { approve: true } }, approved: true },
  { name: 'decline', answer: { action: 'decline' }, error: 'the plan was declined' },
];

for (const c of taskCases) {
  test(`2026-07-28 task input request: ${c.name}`, async () => {
    const goal = `task ${c.name}`;
    const asked = [];
    let confirmsWhenAsked;
    const connection = await taskSession((request, context) => {
      asked.push({ request, context });
      confirmsWhenAsked = confirmed().length;
      return c.answer;
    });
    const confirmsBefore = confirmed().length;
    const execution = await connection.session.callTool('run_task',
      { goal, mode: 'process', require_approval: true }, { task: { preference: 'require' } });
    assert.equal(execution.kind, 'task');
    const { outcome } = await execution.settle();

    assert.equal(asked.length, 1, JSON.stringify(asked));
    assert.equal(asked[0].request.kind, 'elicitation');
    assert.equal(asked[0].context.taskId, execution.handle.taskId);
    assertApprovalForm(asked[0].request.params, goal);
    assert.equal(confirmsWhenAsked, confirmsBefore, 'a plan was confirmed before the person was asked');

    // On the wire: tasks/get showed the input request under the plan's key,
    // and tasks/update answered it under that key.
    const { transport } = connection;
    const answers = new Map(transport.received().filter((m) => 'id' in m).map((m) => [m.id, m]));
    const sent = transport.sent.filter((m) => String(m.id).startsWith('ext-tasks-'));
    const inputRequired = sent.filter((m) => m.method === 'tasks/get').map((m) => answers.get(m.id)?.result)
      .filter((r) => r?.status === 'input_required');
    assert.ok(inputRequired.length >= 1, 'no tasks/get showed input_required');
    const keys = Object.keys(inputRequired[0].inputRequests);
    assert.equal(keys.length, 1, JSON.stringify(inputRequired[0].inputRequests));
    assert.equal(asked[0].context.inputId, keys[0]);
    const updates = sent.filter((m) => m.method === 'tasks/update');
    assert.equal(updates.length, 1, JSON.stringify(updates));
    assert.deepEqual(updates[0].params.inputResponses, { [keys[0]]: c.answer });

    // A declined plan ends the task with the run's record, which says why.
    assert.equal(outcome.status, 'completed', outcome.error?.message);
    const result = outcome.result;
    record('run_task', result);
    assertEndedAs(result, c);
    assert.equal(result.structuredContent.goal, goal);
    const ids = { taskId: result.structuredContent.taskId, historyId: result.structuredContent.historyId };
    assert.ok(ids.taskId && ids.historyId, JSON.stringify(result.structuredContent));
    assertServiceSaw(ids, asked[0].request.params._meta[PLAN_META], c.approved);
    assert.deepEqual(connection.errors, []);
    await connection.close();
    assert.equal(connection.stderr.text, '', 'the server wrote to stderr');
  });
}

// --- A plan replaced while the person looks at it ---------------------------

// The service replaces its plan after the first one was shown and before the
// person approves it: that approval confirms nothing, the new plan is shown,
// and only it is confirmed. Through the server's own request at 2025-11-25,
// and through a second input_required round (with a state for the old plan)
// at 2026-07-28.
const REPLAN = [{ step: 1, action: 'open the calculator app' }, { step: 2, action: 'compute 2 + 2' }];
const replanCases = [
  { name: '2025-11-25 elicitation', connect: connectLegacy },
  { name: '2026-07-28 input_required in rounds', connect: connectModern },
];

for (const c of replanCases) {
  test(`${c.name}: a plan replaced before the approval is asked again`, async () => {
    // Replaced well after the run first reads the plan.
    const service = await startEmulator({ task: { plan: PLAN, replan: REPLAN, replan_after_ms: 5000 } });
    try {
      const asked = [];
      const confirmsWhenAsked = [];
      const replaced = () => service.log().filter((e) => e.event === 'task_status' && e.status === 'confirming').length >= 2;
      const connection = await c.connect(async (request) => {
        asked.push(request.params);
        // The person takes their time over the first plan.
        if (asked.length === 1) await waitFor(replaced, 'the plan to be replaced');
        confirmsWhenAsked.push(confirmed(service).length);
        return { action: 'accept', content: { approve: true } };
      }, service);
      const result = await connection.client.callTool(
        { name: 'run_task', arguments: { goal: 'replan', mode: 'process', require_approval: true } });
      record('run_task', result);
      assert.deepEqual(asked.map((p) => p._meta[PLAN_META]), [PLAN, REPLAN]);
      assert.ok(asked[1].message.includes('1. open the calculator app\n2. compute 2 + 2\n'), asked[1].message);
      assert.deepEqual(confirmsWhenAsked, [0, 0], 'a plan was confirmed before its approval');
      assert.equal(result.isError, false, JSON.stringify(result.structuredContent));
      assert.equal(result.structuredContent.status, 'completed');
      const ids = { taskId: result.structuredContent.taskId, historyId: result.structuredContent.historyId };
      assertServiceSaw(ids, REPLAN, true, service);
      if (connection.transport) {
        // Each plan under a key of its own, the old one's state answered by
        // a request for the new plan.
        const calls = connection.transport.sent.filter((m) => m.method === 'tools/call');
        const answers = new Map(connection.transport.received().filter((m) => 'id' in m).map((m) => [m.id, m.result]));
        assert.deepEqual(calls.map((m) => answers.get(m.id).resultType), ['input_required', 'input_required', 'complete']);
        const [first, second] = calls.slice(0, 2).map((m) => Object.keys(answers.get(m.id).inputRequests));
        assert.equal(first.length, 1);
        assert.equal(second.length, 1);
        assert.notEqual(first[0], second[0], 'a replaced plan under the same key');
        assert.deepEqual(Object.keys(calls[2].params.inputResponses), second);
      }
      await connection.close();
      assert.equal(connection.stderr.text, '', 'the server wrote to stderr');
    } finally {
      await service.stop();
    }
  });
}
