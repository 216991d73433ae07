// The fourteen governance tools end to end through the official MCP client:
// one trip through intentions, retention, gated context, the policy check,
// a proposal with its human decision and a hypothesis with its resolution,
// with the store in the server process and behind the shared daemon.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { makeSandbox, connectServer, textOf } from './helpers.mjs';
import { stopDaemons } from './daemon.mjs';

const CALL_TIMEOUT_MS = 45000;
const UUID = '[0-9a-f-]{36}';

// A packed clock time near a wall-clock millisecond, above 2^53. A
// JavaScript number cannot hold every such integer, and the client sends the
// number's shortest decimal form, so the exact value the server receives is
// that decimal: `exact` gives it as a BigInt.
const packed = (wallMs) => Number(BigInt(wallMs) << 16n);
const exact = (n) => BigInt(String(n));
const unpacked = (n) => ({ wall_ms: Number(exact(n) >> 16n), logical: Number(exact(n) & 0xFFFFn) });

function call(server, name, args = {}) {
  return server.client.callTool({ name, arguments: args }, undefined, { timeout: CALL_TIMEOUT_MS });
}

async function ok(server, name, args = {}) {
  const result = await call(server, name, args);
  assert.equal(result.isError, false, `${name} failed: ${textOf(result)}`);
  return textOf(result);
}

async function refused(server, name, args) {
  const result = await call(server, name, args);
  assert.equal(result.isError, true, `${name} should fail: ${textOf(result)}`);
  return textOf(result);
}

async function intentionsTrip(server) {
  const context = JSON.parse(await ok(server, 'remember',
    { content: 'release train leaves for production', tags: ['deploy', 'prod'], output_format: 'json' })).event_id;
  const now = Date.now();
  const notBefore = packed(now - 60000);
  const expiresAt = packed(now + 3600000);
  assert.ok(notBefore > Number.MAX_SAFE_INTEGER);

  assert.equal(await refused(server, 'register_prospective', { description: 'x', action_json: '[]' }),
    'Error executing tool register_prospective: action_json must decode to an object');
  const registeredText = await ok(server, 'register_prospective', {
    description: 'notify ops after the deploy',
    action_json: '{"tool": "notify", "args": {"channel": "ops"}}',
    not_before_packed: notBefore,
    expires_at_packed: expiresAt,
    all_context_tags: ['deploy'],
  });
  const registered = JSON.parse(registeredText);
  assert.equal(registered.state, 'pending');
  assert.ok(registeredText.includes(`"expires_at_packed": ${exact(expiresAt)},`), registeredText);
  const id = registered.intention_id;

  const due = JSON.parse(await ok(server, 'list_due_prospective', { context_event_id: context }));
  assert.deepEqual(due.intentions.map((i) => i.intention_id), [id]);
  assert.deepEqual(due.intentions[0].action, { tool: 'notify', args: { channel: 'ops' } });
  assert.deepEqual(due.intentions[0].cue.not_before, unpacked(notBefore));
  assert.equal(JSON.parse(await ok(server, 'list_due_prospective', {})).count, 0, 'the all-list needs the context');

  assert.equal(JSON.parse(await ok(server, 'transition_prospective', { intention_id: id, new_state: 'claimed' })).state,
    'claimed');
  const done = JSON.parse(await ok(server, 'transition_prospective',
    { intention_id: id, new_state: 'completed', evidence: [context] }));
  assert.equal(done.from_state, 'claimed');
  assert.equal(await refused(server, 'transition_prospective', { intention_id: id, new_state: 'claimed' }),
    `Error executing tool transition_prospective: intention ${id} is completed, a final state; it accepts no transition`);
  return context;
}

async function retentionContextPolicyTrip(server, context) {
  const assessed = JSON.parse(await ok(server, 'adaptive_retention', { event_id: context }));
  assert.equal(assessed.state, 'active');
  assert.ok(['active', 'cold', 'archived'].includes(assessed.suggested_state));
  const moved = JSON.parse(await ok(server, 'adaptive_retention',
    { event_id: context, new_state: 'cold', evidence: [context], actor: 'curator' }));
  assert.equal(moved.from_state, 'active');
  assert.equal(JSON.parse(await ok(server, 'adaptive_retention', { event_id: context })).state, 'cold');

  const gated = JSON.parse(await ok(server, 'cognitive_context', { query: 'production release kubernetes' }));
  assert.deepEqual(Object.keys(gated), ['context', 'metamemory']);
  assert.equal(gated.context.items[0].event_id, context);
  assert.deepEqual(gated.metamemory.knowledge_gaps, ['kubernetes']);
  assert.equal(await refused(server, 'cognitive_context', { query: 'q', context_policy_json: '{"top_k": "x"}' }),
    'Error executing tool cognitive_context: policy_json: \'top_k\' must be a whole number of at least 0');

  const report = await ok(server, 'check_policy', { risk_score: 0.95, capabilities: ['fs.read'] });
  assert.match(report, new RegExp('^Policy Check \\(BLOCK\\):\n  Tenant:           acme\n' +
    '  Latency:          \\d+(\\.\\d+)? \u03bcs\n  Policies applied: RiskCap, BlockCapability, NoSideEffects, ' +
    'PositionLimit\n  Violated rule:    RiskCap\n  Message:          risk score 0.95 exceeds the cap 0.9$'));
  assert.match(await ok(server, 'check_policy', {}), /^Policy Check \(ALLOW\):\n  Tenant: {11}acme\n  Latency: {10}[\d.]+ \u03bcs\n  Policies applied: PositionLimit$/);
}

async function proposalTrip(server, context) {
  const proposed = await ok(server, 'propose_adaptation',
    { proposal_json: '{"kind": "recall_weights", "recency": 0.2}', evidence_event_ids: [context], confidence: 0.857 });
  const id = proposed.match(new RegExp(`^Adaptation proposed: (${UUID})$`))[1];
  assert.equal(await ok(server, 'list_pending_adaptations', {}),
    `Pending Adaptations (acme): 1\n  ${id.slice(0, 8)}  conf=0.86  kind=recall_weights`);
  assert.equal(await ok(server, 'adaptation_decision_status', { proposal_id: id }),
    `Adaptation Status: PENDING_APPROVAL (${id})`);
  const decided = await ok(server, 'record_hitl_decision',
    { proposal_id: id, decision: 'approved', operator: 'ops-lead', rationale: 'fits the evidence' });
  assert.match(decided, new RegExp(`^Decision recorded: ${UUID} \\(decision=approved, operator=ops-lead\\)$`));
  assert.ok(!decided.includes(id), 'the reply names the decision record');
  assert.equal(await ok(server, 'adaptation_decision_status', { proposal_id: id }), `Adaptation Status: APPROVED (${id})`);
  assert.match(await refused(server, 'record_hitl_decision', { proposal_id: id, decision: 'rejected', operator: 'x' }),
    /was already approved by ops-lead .*a proposal is decided once$/);
  assert.equal(await ok(server, 'list_pending_adaptations', {}), 'Pending Adaptations (acme): (none)');
  assert.equal(await ok(server, 'adaptation_decision_status', { proposal_id: 'nope' }), 'Adaptation Status: NOT_FOUND (nope)');
}

async function hypothesisTrip(server) {
  const deadlineMs = Date.now() + 3600000;
  const deadline = packed(deadlineMs);
  const written = await ok(server, 'write_hypothesis',
    { prediction: 'the deploy passes its smoke tests', resolution_deadline_packed: deadline, confidence: 0.456 });
  const id = written.match(new RegExp(`^Hypothesis written: (${UUID})$`))[1];
  assert.equal(await ok(server, 'list_pending_hypotheses', {}),
    `Pending Hypotheses (acme): 1\n  ${id.slice(0, 8)}  conf=0.46  deadline=${exact(deadline)}  ` +
    'the deploy passes its smoke tests');
  assert.equal(await ok(server, 'hypothesis_status', { hypothesis_id: id }), `Hypothesis Status: PENDING (${id})`);
  const outcome = JSON.parse(await ok(server, 'remember',
    { content: 'smoke tests passed', output_format: 'json' })).event_id;
  const resolved = await ok(server, 'resolve_hypothesis', { hypothesis_id: id, outcome_id: outcome, status: 'validated' });
  assert.match(resolved, new RegExp(`^Resolution written: ${UUID} \\(status=validated\\)$`));
  assert.equal(await ok(server, 'hypothesis_status', { hypothesis_id: id }), `Hypothesis Status: VALIDATED (${id})`);
  assert.match(await refused(server, 'resolve_hypothesis', { hypothesis_id: id, outcome_id: outcome, status: 'invalidated' }),
    /was already resolved as validated/);
  assert.equal(await ok(server, 'list_pending_hypotheses', {}), 'Pending Hypotheses (acme): (none)');
}

async function trip(server) {
  const context = await intentionsTrip(server);
  await retentionContextPolicyTrip(server, context);
  await proposalTrip(server, context);
  await hypothesisTrip(server);
}

test('all fourteen governance tools, store in the server process', async () => {
  const sandbox = await makeSandbox({ VELK_TENANT_ID: 'acme' });
  const server = await connectServer(sandbox);
  try {
    await trip(server);
  } finally {
    await server.stop();
    await sandbox.cleanup();
  }
});

test('all fourteen governance tools through the shared daemon', { timeout: 120000 }, async () => {
  const sandbox = await makeSandbox({ VELK_TENANT_ID: 'acme', VELK_MODE: 'daemon', VELK_DAEMON_IDLE_SEC: '120' });
  const server = await connectServer(sandbox);
  try {
    await trip(server);
  } finally {
    await server.stop();
    const killed = await stopDaemons(sandbox.env.VELK_DATA_DIR);
    await sandbox.cleanup();
    assert.deepEqual(killed, [], 'the daemon ends on SIGTERM');
  }
});
