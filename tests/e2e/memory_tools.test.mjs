// The core memory tools end to end: the official MCP client against the real
// server and engine, each test on a fresh data directory and home.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';

import { startServer, textOf, CALL_TIMEOUT_MS } from './helpers.mjs';

const AUTH_FAILED =
  'Authentication failed: invalid or missing api_key. Set the correct VELK_API_KEY or pass api_key parameter.';

async function call(server, name, args = {}) {
  return server.client.callTool({ name, arguments: args }, undefined, { timeout: CALL_TIMEOUT_MS });
}

// The reply text of a call that must succeed.
async function ok(server, name, args = {}) {
  const result = await call(server, name, args);
  assert.equal(result.isError, false, `${name} failed: ${textOf(result)}`);
  return textOf(result);
}

async function remember(server, content, args = {}) {
  const reply = await ok(server, 'remember', { content, output_format: 'json', ...args });
  return JSON.parse(reply).event_id;
}

async function recallIds(server, query, args = {}) {
  const reply = await ok(server, 'recall', { query, output_format: 'json', ...args });
  return JSON.parse(reply).records.map((r) => r.event_id);
}

async function usageLog(server) {
  const text = await readFile(join(server.sandbox.env.VELK_DATA_DIR, 'mcp_analytics.jsonl'), 'utf8');
  return text.split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('a memory goes through its whole life', async () => {
  const server = await startServer({ VELK_TENANT_ID: 'acme' });
  try {
    const stored = await ok(server, 'remember', { content: 'The build uses CMake presets', tags: ['build'] });
    assert.match(stored, /^Stored memory: [0-9a-f-]{36}$/);
    const oldId = stored.slice('Stored memory: '.length);

    const recalled = await ok(server, 'recall', { query: 'CMake presets' });
    assert.match(recalled, /^1\. \[-?\d+\.\d\d\] \{"content": "The build uses CMake presets"\}\n   id=/);
    assert.ok(recalled.includes(`id=${oldId} tags=['build']`), recalled);

    const json = JSON.parse(await ok(server, 'recall', { query: 'CMake presets', output_format: 'json' }));
    assert.deepEqual(Object.keys(json), ['records']);
    const first = json.records[0];
    assert.deepEqual(Object.keys(first),
      ['event_id', 'tags', 'payload', 'caused_by', 'importance', 'score', 'score_breakdown', 'pinned', 'ts']);
    assert.equal(first.event_id, oldId);
    assert.deepEqual(first.payload, { content: 'The build uses CMake presets' });

    const record = JSON.parse(await ok(server, 'get_memory', { event_id: oldId }));
    assert.equal(record.event_id, oldId);
    assert.equal(record.payload, '{"content": "The build uses CMake presets"}');

    const newId = await remember(server, 'The build uses plain CMake, no presets', { caused_by: [oldId] });
    const listed = JSON.parse(await ok(server, 'list_recent', { output_format: 'json' }));
    const newTs = listed.records.find((r) => r.event_id === newId).ts;
    await sleep(20);
    assert.match(await ok(server, 'supersede', { old_event_id: oldId, by_event_id: newId }),
      new RegExp(`^Memory ${oldId} superseded by ${newId} at ts=\\S+$`));
    assert.ok((await recallIds(server, 'CMake')).includes(newId));
    assert.ok((await recallIds(server, 'CMake presets', { as_of_ms: newTs + 1 })).includes(oldId),
      'a historical recall still finds the superseded memory');

    assert.match(await ok(server, 'forget', { event_id: newId }), new RegExp(`^Memory ${newId} soft-deleted at ts=\\S+$`));
    assert.equal(await ok(server, 'get_memory', { event_id: newId }), `Memory ${newId} not found.`);
    assert.equal(await ok(server, 'forget', { event_id: newId }), `Memory ${newId} not found.`);

    await remember(server, JSON.stringify({ summary: 'Release prep. NEXT STEPS: tag v1.2;' }), { tags: ['read-first'] });
    const brief = await ok(server, 'resume');
    assert.ok(brief.startsWith('\u{1F9E0} VELK resume brief (tenant: acme, 1 thread(s))\n\nOPEN THREADS (newest first):\n1. ['),
      brief);
    assert.ok(brief.includes('\nNEXT (extracted from the threads):\n- (thread 1) NEXT STEPS: tag v1.2\u2026\n'), brief);
    assert.deepEqual(Object.keys(JSON.parse(await ok(server, 'resume', { output_format: 'json' }))), ['brief']);

    const templates = await server.client.listResourceTemplates();
    assert.ok(templates.resourceTemplates.some((t) => t.uriTemplate === 'memory://{event_id}' && t.name === 'memory_resource'));
    const resource = await server.client.readResource({ uri: `memory://${oldId}` });
    assert.equal(JSON.parse(resource.contents[0].text).event_id, oldId);
    const gone = await server.client.readResource({ uri: `memory://${newId}` });
    assert.equal(gone.contents[0].text, `Memory ${newId} not found.`);
  } finally {
    await server.close();
  }
});

test('an empty store answers with the empty replies', async () => {
  const server = await startServer();
  try {
    assert.equal(await ok(server, 'recall', { query: 'anything' }), 'No matching memories found.');
    assert.equal(await ok(server, 'recall', { query: 'anything', output_format: 'json' }), '{"records": []}');
    assert.equal(await ok(server, 'resume'), 'No memories yet \u2014 nothing to resume.');
    assert.equal(await ok(server, 'list_recent'), 'No memories yet.');
    assert.equal(await ok(server, 'search', { scope: 'org' }), 'No memories found for tenant=default scope=org');
    // Counts beyond 64 bits mean "no limit", as they do for the engine.
    assert.equal(await ok(server, 'list_recent', { limit: 1e30 }), 'No memories yet.');
    assert.equal(await ok(server, 'list_recent', { limit: 3e18, tags: ['x'] }), 'No memories yet.');
    assert.equal(await ok(server, 'resume', { max_items: 1e30 }), 'No memories yet \u2014 nothing to resume.');
  } finally {
    await server.close();
  }
});

test('with an API key set, only calls that carry it pass', async () => {
  const server = await startServer({ VELK_API_KEY: 'k3y-\u00e9' });
  try {
    for (const args of [{}, { api_key: 'K3Y-\u00e9' }, { api_key: 'k3y-' }]) {
      const refused = await call(server, 'remember', { content: 'secret plan', ...args });
      assert.equal(refused.isError, true);
      assert.equal(textOf(refused), `Error executing tool remember: ${AUTH_FAILED}`);
    }
    const id = await remember(server, 'secret plan', { api_key: 'k3y-\u00e9' });
    assert.match(id, /^[0-9a-f-]{36}$/);
    // A resource read cannot carry a key, so it is refused while one is set.
    await assert.rejects(server.client.readResource({ uri: `memory://${id}` }),
      (e) => e.message.includes(`Error reading resource memory://${id}: ${AUTH_FAILED}`) && !e.message.includes('secret'));
    assert.ok(server.stderr().includes('[velk-mcp-server] API key authentication enabled\n'));
    await server.stop();
    assert.ok(!server.stderr().includes('k3y'), 'the key is never logged');
    const log = await readFile(join(server.sandbox.env.VELK_DATA_DIR, 'mcp_analytics.jsonl'), 'utf8');
    assert.ok(!log.includes('k3y') && !log.includes('\\u00e9'), 'the key is never written to the usage log');
    assert.deepEqual((await usageLog(server)).map((e) => [e.tool, e.ok]),
      [['remember', false], ['remember', false], ['remember', false], ['remember', true]]);
  } finally {
    await server.close();
  }
});

test('without an API key the server runs in open mode', async () => {
  const server = await startServer();
  try {
    await remember(server, 'open', { api_key: 'whatever' });
    await remember(server, 'open again');
    assert.ok(server.stderr().includes(
      '[velk-mcp-server] WARNING: VELK_API_KEY not set \u2014 running in open mode. Set VELK_API_KEY for production use.\n'));
  } finally {
    await server.close();
  }
});

test('a wrong argument type is refused and leaves no usage-log line', async () => {
  const server = await startServer();
  try {
    for (const [name, args] of [['recall', { query: 'q', top_k: '5' }], ['remember', { content: 'x', importance: '0.5' }],
      ['recall', { query: null }]]) {
      const refused = await call(server, name, args);
      assert.equal(refused.isError, true, `${name} ${JSON.stringify(args)}`);
      assert.match(textOf(refused), new RegExp(`^Error executing tool ${name}: .*'(top_k|importance|query)'`));
    }
    await ok(server, 'recall', { query: 'q', top_k: 5.9 });
    await server.stop();
    assert.deepEqual((await usageLog(server)).map((e) => e.tool), ['recall']);
  } finally {
    await server.close();
  }
});

test('two tenants never see each other\u2019s memories', async () => {
  const server = await startServer({ VELK_TENANT_ID: 'alpha' });
  try {
    const alphaId = await remember(server, 'alpha launch codes are in the vault', { tags: ['shared-tag'] });
    const betaId = await remember(server, 'beta launch codes are in the safe', { tenant_id: 'beta', tags: ['shared-tag'] });

    assert.deepEqual(await recallIds(server, 'launch codes'), [alphaId]);
    assert.deepEqual(await recallIds(server, 'launch codes', { tenant_id: 'beta' }), [betaId]);
    assert.equal(await ok(server, 'get_memory', { event_id: betaId }), `Memory ${betaId} not found.`);
    assert.equal(await ok(server, 'forget', { event_id: alphaId, tenant_id: 'beta' }), `Memory ${alphaId} not found.`);
    assert.equal(await ok(server, 'revoke', { event_id: alphaId, tenant_id: 'beta' }), `Memory ${alphaId} not found.`);
    assert.equal(await ok(server, 'supersede', { old_event_id: betaId, by_event_id: alphaId, tenant_id: 'beta' }),
      `Memory ${alphaId} not found.`);
    const betaList = JSON.parse(await ok(server, 'list_recent', { tenant_id: 'beta', tags: ['shared-tag'], output_format: 'json' }));
    assert.deepEqual(betaList.records.map((r) => r.event_id), [betaId]);
    const search = await ok(server, 'search', { tenant_id: 'beta' });
    assert.ok(search.startsWith('Found 1 memories:\n') && !search.includes(alphaId), search);
    const resource = await server.client.readResource({ uri: `memory://${betaId}` });
    assert.equal(resource.contents[0].text, `Memory ${betaId} not found.`, 'the resource serves the default tenant only');
    assert.ok((await ok(server, 'resume', { tenant_id: 'beta' })).includes('(tenant: beta, 1 thread(s))'));
  } finally {
    await server.close();
  }
});

test('the usage log holds one line per recorded call after the process exits', async () => {
  const server = await startServer({ VELK_TENANT_ID: 'acme' });
  try {
    const id = await remember(server, 'hello');
    await ok(server, 'recall', { query: 'hello' });
    await ok(server, 'get_memory', { event_id: id, tenant_id: 'other' });
    await server.client.readResource({ uri: `memory://${id}` });
    await ok(server, 'episodic_recall', { cue: 'hello' });
    await ok(server, 'consolidate_replay');
    await server.stop();

    const entries = await usageLog(server);
    assert.deepEqual(entries.map((e) => e.tool), ['remember', 'recall', 'get_memory', 'episodic_recall', 'consolidate_replay']);
    for (const e of entries) {
      assert.deepEqual(Object.keys(e), ['ts', 'session_id', 'session_seq', 'tool', 'latency_ms', 'ok', 'install_id',
        'tenant', 'result_count', 'tokens', 'top_score', 'payload_tokens']);
    }
    assert.deepEqual(entries.map((e) => e.session_seq), [1, 2, 3, 4, 5]);
    assert.equal(entries[0].tenant, 'acme');
    assert.equal(entries[0].payload_tokens, 5);
    assert.equal(entries[1].result_count, 1);
    assert.ok(entries[1].tokens >= 5);
    assert.equal(entries[2].tenant, 'other');
    assert.equal(entries[3].tenant, '', 'episodic_recall records no meta');
  } finally {
    await server.close();
  }
});

test('revoke answers with the certificate and never reaches another tenant', async () => {
  const server = await startServer({ VELK_TENANT_ID: 'alpha' });
  try {
    const belief = await remember(server, 'the cache is safe to disable');
    const derived = await remember(server, 'so we disabled the cache', { caused_by: [belief] });
    const foreign = await remember(server, 'beta cites the alpha belief', { tenant_id: 'beta', caused_by: [belief] });

    const reply = JSON.parse(await ok(server, 'revoke', { event_id: belief }));
    assert.deepEqual(Object.keys(reply), ['revocation_certificate']);
    const cert = reply.revocation_certificate;
    assert.equal(cert.revoked_event_id, belief);
    assert.deepEqual(cert.closure, [belief, derived]);
    assert.deepEqual(cert.tombstoned, [belief, derived]);
    assert.equal(cert.residual_references, 0);
    assert.match(cert.integrity_digest, /^[0-9a-f]{64}$/);
    for (const id of [belief, derived]) {
      assert.equal(await ok(server, 'get_memory', { event_id: id }), `Memory ${id} not found.`);
    }
    assert.equal(JSON.parse(await ok(server, 'get_memory', { event_id: foreign, tenant_id: 'beta' })).event_id, foreign);
  } finally {
    await server.close();
  }
});

test('episodic recall, replay and feedback answer with the engine\u2019s text', async () => {
  const server = await startServer({ VELK_TENANT_ID: 'acme' });
  try {
    const decision = await remember(server, 'We chose OAuth device flow for the CLI login', { tags: ['auth'], importance: 0.9 });
    const lunch = await remember(server, 'Lunch orders go through the cafe bot', { tags: ['social'] });

    const episode = await ok(server, 'episodic_recall', { cue: 'CLI login', subject: 'auth' });
    assert.ok(episode.startsWith('Episodic recall for "CLI login" (tenant acme, subject "auth")\n'), episode);
    assert.ok(episode.includes(`id=${decision}`) && !episode.includes(lunch), episode);

    const plan = await ok(server, 'consolidate_replay');
    assert.match(plan, /^Replay plan for tenant 'acme': \d+ candidates? from 2 memories scanned .* Nothing was changed;/);
    assert.ok(plan.includes(`id=${decision}`), plan);
    const cycle = await ok(server, 'consolidate_replay', { execute: true, idempotency_key: 'cycle-1' });
    const receipt = cycle.match(/; receipt ([0-9a-f-]{36}) written by velk-mcp\./)?.[1];
    assert.ok(receipt, cycle);
    assert.equal(await ok(server, 'consolidate_replay', { execute: true, idempotency_key: 'cycle-1' }),
      `Replay cycle for tenant 'acme': already recorded under idempotency key 'cycle-1' as receipt ${receipt}; nothing was repeated.`);
    // A key that stored an ordinary memory names no replay cycle.
    const keyed = await remember(server, 'a keyed note', { idempotency_key: 'note-1' });
    const clash = await call(server, 'consolidate_replay', { execute: true, idempotency_key: 'note-1' });
    assert.equal(clash.isError, true);
    assert.equal(textOf(clash), 'Error executing tool consolidate_replay: idempotency key \'note-1\' was already used ' +
      `for event ${keyed}, which is not a replay receipt`);

    const feedback = await ok(server, 'recall_feedback',
      { query: 'CLI login', used_event_ids: [decision], unused_event_ids: [lunch], quality_signal: 1 });
    assert.ok(feedback.startsWith("Recorded recall feedback for tenant 'acme': 1 used, 1 unused, quality 1.00. "), feedback);
  } finally {
    await server.close();
  }
});
